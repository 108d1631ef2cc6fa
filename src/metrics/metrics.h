// The gateway's metrics: the request path's per-thread cells (events.h), the rare events kept in
// a prometheus-cpp registry, counters read from elsewhere at scrape time, and the process's own
// figures, all given out in the Prometheus text format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

namespace tarvel::metrics {

struct Shard;
struct Rare;

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A counter kept elsewhere, read at each scrape (lines the access log dropped, say).
  void AddCounter(std::string name, std::string help, std::function<double()> read);

  // Every family, process figures included.
  std::vector<prometheus::MetricFamily> Collect() const;

  // The calling thread's cells; made on first use.
  Shard& Local();
  std::uint64_t id() const { return id_; }
  Rare& rare() { return *rare_; }

 private:
  struct Source {
    std::string name;
    std::string help;
    std::function<double()> read;
  };

  const std::uint64_t id_;
  mutable std::mutex mu_;  // guards shards_ and sources_
  std::vector<std::unique_ptr<Shard>> shards_;
  std::vector<Source> sources_;
  std::unique_ptr<Rare> rare_;
};

// What the events count into from now on; null stops counting. `m` must outlive its being
// installed and every thread that may count meanwhile.
void Install(Metrics* m);
Metrics* Installed();

// The families in the text exposition format 0.0.4.
std::string Exposition(const Metrics& m);
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarvel::metrics
