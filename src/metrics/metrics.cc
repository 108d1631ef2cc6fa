/*
 * Owns the per-thread shards and turns them into Prometheus metric families. Counting threads
 * write their own cells without a lock; Collect adds up the cells of all shards, then appends the
 * registered sources, the registry of rare events and the process metrics. The mutex guards the
 * lists of shards and sources, not the cells, so a collection made under load is not a snapshot of
 * one instant. Exposition serializes the result as text.
 */
#include "metrics/metrics.h"

#include <atomic>
#include <limits>
#include <sstream>

#include <prometheus/text_serializer.h>

#include "metrics/process.h"
#include "metrics/rare.h"
#include "metrics/shard.h"

namespace tarvel::metrics {

namespace pm = prometheus;

namespace {

// Ids are not reused, unlike addresses: a thread's cached shard of a destroyed Metrics is not
// mistaken for one of a new Metrics at the same place.
std::atomic<std::uint64_t> nextID{1};

pm::MetricFamily family(std::string name, std::string help, pm::MetricType type) {
  pm::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// Types other than Counter land in the gauge field, so histograms are built separately.
pm::ClientMetric valued(pm::MetricType type, double v, std::vector<pm::ClientMetric::Label> l = {}) {
  pm::ClientMetric m;
  m.label = std::move(l);
  if (type == pm::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

// The member pointer picks which of a shard's histograms to add up. Shards keep a separate count
// per bucket, while Prometheus wants each bucket to include the lower ones, so the running total
// is never reset: cells of 3, 2 and 1 come out as 3, 5 and 6.
pm::MetricFamily histogram(std::string name, std::string help,
                           const std::vector<std::unique_ptr<Shard>>& shards,
                           HistogramCells Shard::*cells) {
  auto f = family(std::move(name), std::move(help), pm::MetricType::Histogram);
  pm::ClientMetric m;
  std::uint64_t cumulative = 0;
  std::uint64_t sumNanos = 0;
  // Runs one step past the bounds, for the bucket without an upper limit that takes the longest
  // durations.
  for (std::size_t i = 0; i <= kDurationBounds.size(); ++i) {
    for (const auto& s : shards) {
      cumulative += ((*s).*cells).buckets[i].load(std::memory_order_relaxed);
    }
    pm::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < kDurationBounds.size()
                        ? std::chrono::duration<double>(kDurationBounds[i]).count()
                        : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  for (const auto& s : shards) sumNanos += ((*s).*cells).sumNanos.load(std::memory_order_relaxed);
  // Taken from the buckets, so it equals the last bucket even while threads keep counting. The sum
  // is read afterwards and may already include a newer observation.
  m.histogram.sample_count = cumulative;
  // Added up as whole nanoseconds and converted once: 1,500,000,000 becomes 1.5 seconds.
  m.histogram.sample_sum = static_cast<double>(sumNanos) / 1e9;
  f.metric.push_back(std::move(m));
  return f;
}

std::uint64_t countOf(const std::vector<std::unique_ptr<Shard>>& shards, Count c) {
  std::uint64_t n = 0;
  for (const auto& s : shards) n += s->counts[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
  return n;
}

// Signed, because one thread's share can be negative: a connection opened on thread A and closed
// on thread B leaves 1 and -1, which add up to 0.
std::int64_t levelOf(const std::vector<std::unique_ptr<Shard>>& shards, Level l) {
  std::int64_t n = 0;
  for (const auto& s : shards) n += s->levels[static_cast<std::size_t>(l)].load(std::memory_order_relaxed);
  return n;
}

// One series per label value, zeros included, so that rates start from the first scrape.
template <std::size_t N>
pm::MetricFamily labelled(std::string name, std::string help, const std::string& label,
                          const std::array<std::string_view, N>& values,
                          const std::vector<std::unique_ptr<Shard>>& shards,
                          const Cell& (*cell)(const Shard&, std::size_t)) {
  auto f = family(std::move(name), std::move(help), pm::MetricType::Counter);
  // The value at position i labels the cell at index i, so the order of the names is part of the
  // contract.
  for (std::size_t i = 0; i < N; ++i) {
    std::uint64_t n = 0;
    for (const auto& s : shards) n += cell(*s, i).load(std::memory_order_relaxed);
    f.metric.push_back(valued(pm::MetricType::Counter, static_cast<double>(n),
                              {{label, std::string(values[i])}}));
  }
  return f;
}

// In the order of UpstreamFailure, as the next list is in the order of Refusal. A new enumerator
// needs its name at the same position, or its failures are shown under another reason or not at
// all.
constexpr std::array<std::string_view, 4> kFailureNames = {"connect", "tls", "reset", "timeout"};
constexpr std::array<std::string_view, 7> kRefusalNames = {
    "framing", "method", "target", "limits", "length", "credentials", "body"};
// The position is the index that CountChecksumFailure bumps.
constexpr std::array<std::string_view, 7> kChecksumNames = {
    "crc32", "crc32c", "crc64nvme", "sha1", "sha256", "md5", "other"};

}  // namespace

// Construction does not install anything; events are counted here only after Install.
Metrics::Metrics() : id_(nextID.fetch_add(1)), rare_(std::make_unique<Rare>()) {}
Metrics::~Metrics() {
  // Uninstalls only itself, so a Metrics installed in the meantime stays. Counting threads must be
  // done by now, because one that has already loaded the pointer would go on using the shards.
  if (Installed() == this) Install(nullptr);
}

// Adds a new shard at each call, so callers keep the reference. It stays valid while the list
// grows, since the list holds pointers, and the shard outlives its thread, so the counts of ended
// threads are not lost.
Shard& Metrics::Local() {
  auto s = std::make_unique<Shard>();
  Shard& out = *s;
  std::lock_guard lock(mu_);
  shards_.push_back(std::move(s));
  return out;
}

// The function runs inside Collect with the mutex held. It must not call AddCounter or Collect on
// this object, nor count an event from a thread that has no shard yet, or it would deadlock. Its
// value should not go down, as it is exposed as a counter.
void Metrics::AddCounter(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mu_);
  sources_.push_back(Source{std::move(name), std::move(help), std::move(read)});
}

std::vector<pm::MetricFamily> Metrics::Collect() const {
  std::vector<pm::MetricFamily> out;
  // Held to the end, which delays only threads asking for their first shard; others count on
  // meanwhile.
  std::lock_guard lock(mu_);
  const auto& shards = shards_;

  auto requests = family("tarvel_gw_requests_total", "Requests answered, by method and status code",
                         pm::MetricType::Counter);
  // The row after the last known method collects the remaining ones as "other".
  for (std::size_t m = 0; m <= kMethods.size(); ++m) {
    for (int code = 0; code < kStatusLimit; ++code) {
      std::uint64_t n = 0;
      for (const auto& s : shards) n += s->requests[m][code].load(std::memory_order_relaxed);
      // Combinations never seen are left out, because a series for each method and status would be
      // mostly zeros. Code "0" stands for requests without a valid status.
      if (n == 0) continue;
      requests.metric.push_back(valued(
          pm::MetricType::Counter, static_cast<double>(n),
          {{"code", std::to_string(code)},
           {"method", std::string(m < kMethods.size() ? kMethods[m] : "other")}}));
    }
  }
  out.push_back(std::move(requests));
  out.push_back(histogram("tarvel_gw_request_duration_seconds",
                          "Time from a request head's arrival to the end of its answer", shards,
                          &Shard::duration));
  out.push_back(histogram("tarvel_gw_upstream_response_head_seconds",
                          "Time from sending a request to the store until its answer head arrived",
                          shards, &Shard::upstreamHead));

  auto gauge = [&](std::string name, std::string help, double v) {
    auto f = family(std::move(name), std::move(help), pm::MetricType::Gauge);
    f.metric.push_back(valued(pm::MetricType::Gauge, v));
    out.push_back(std::move(f));
  };
  auto counter = [&](std::string name, std::string help, double v) {
    auto f = family(std::move(name), std::move(help), pm::MetricType::Counter);
    f.metric.push_back(valued(pm::MetricType::Counter, v));
    out.push_back(std::move(f));
  };
  gauge("tarvel_gw_requests_in_flight", "Requests being served",
        static_cast<double>(levelOf(shards, Level::kRequestsInFlight)));
  gauge("tarvel_gw_client_connections", "Open client connections",
        static_cast<double>(levelOf(shards, Level::kClientConnections)));
  {
    // The open level includes idle connections, so those in use are the difference: 5 open with 2
    // idle gives 3.
    const auto open = levelOf(shards, Level::kUpstreamConnections);
    const auto idle = levelOf(shards, Level::kUpstreamIdle);
    auto f = family("tarvel_gw_upstream_connections", "Connections to the store, idle or in use",
                    pm::MetricType::Gauge);
    f.metric.push_back(valued(pm::MetricType::Gauge, static_cast<double>(idle), {{"state", "idle"}}));
    f.metric.push_back(
        valued(pm::MetricType::Gauge, static_cast<double>(open - idle), {{"state", "in_use"}}));
    out.push_back(std::move(f));
  }
  counter("tarvel_gw_client_received_bytes_total", "Bytes read from clients, heads and bodies",
          static_cast<double>(countOf(shards, Count::kClientBytesIn)));
  counter("tarvel_gw_client_sent_bytes_total", "Bytes written to clients, heads and bodies",
          static_cast<double>(countOf(shards, Count::kClientBytesOut)));
  counter("tarvel_gw_upstream_sent_bytes_total", "Bytes written to the store, heads and bodies",
          static_cast<double>(countOf(shards, Count::kUpstreamBytesOut)));
  counter("tarvel_gw_upstream_received_bytes_total", "Bytes read from the store, heads and bodies",
          static_cast<double>(countOf(shards, Count::kUpstreamBytesIn)));
  counter("tarvel_gw_streaming_uploads_reframed_total",
          "Signed streaming uploads framed and signed anew for the store",
          static_cast<double>(countOf(shards, Count::kStreamingReframed)));
  out.push_back(labelled("tarvel_gw_upstream_failures_total",
                         "Exchanges with the store that failed before its answer (502, 504), by reason",
                         "reason", kFailureNames, shards,
                         +[](const Shard& s, std::size_t i) -> const Cell& { return s.upstreamFailures[i]; }));
  out.push_back(labelled("tarvel_gw_refused_requests_total",
                         "Requests the gateway answered itself instead of forwarding, by reason",
                         "reason", kRefusalNames, shards,
                         +[](const Shard& s, std::size_t i) -> const Cell& { return s.refusals[i]; }));
  out.push_back(labelled("tarvel_gw_checksum_failures_total",
                         "Uploads whose declared checksum did not match their body, by algorithm",
                         "algorithm", kChecksumNames, shards,
                         +[](const Shard& s, std::size_t i) -> const Cell& { return s.checksumFailures[i]; }));
  for (const auto& src : sources_) counter(src.name, src.help, src.read());

  // Both collections return fresh families, so they can be moved into the result.
  for (auto& f : rare_->registry.Collect()) out.push_back(std::move(f));
  for (auto& f : CollectProcess()) out.push_back(std::move(f));
  return out;
}


// The families are complete and the mutex is released before serializing starts, so producing the
// text does not hold up threads that need a shard.
std::string Exposition(const Metrics& m) {
  std::ostringstream out;
  pm::TextSerializer().Serialize(out, m.Collect());
  return std::move(out).str();
}

}  // namespace tarvel::metrics
