// What counting one request costs: the gateway's per-thread cells against prometheus-cpp's own
// metric types doing the same work (a labelled request counter, two histograms, byte counters,
// an in-flight gauge), on one thread and on two threads at once, as the event loops do.
#include <benchmark/benchmark.h>

#include <chrono>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "metrics/events.h"
#include "metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace pm = prometheus;
namespace tm = tarvel::metrics;

void BM_Cells(benchmark::State& state) {
  static tm::Metrics m;
  if (state.thread_index() == 0) tm::Install(&m);
  for (auto _ : state) {
    tm::Move(tm::Level::kRequestsInFlight, 1);
    tm::ObserveUpstreamHead(700us);
    tm::Add(tm::Count::kClientBytesIn, 180);
    tm::Add(tm::Count::kClientBytesOut, 1300);
    tm::Add(tm::Count::kUpstreamBytesOut, 900);
    tm::Add(tm::Count::kUpstreamBytesIn, 1250);
    tm::Move(tm::Level::kRequestsInFlight, -1);
    tm::CountRequest("GET", 200, 1200us);
  }
  if (state.thread_index() == 0) tm::Install(nullptr);
}
BENCHMARK(BM_Cells)->Threads(1)->Threads(2)->UseRealTime();

struct Shared {
  pm::Registry registry;
  pm::Family<pm::Counter>& requests =
      pm::BuildCounter().Name("requests_total").Register(registry);
  pm::Histogram::BucketBoundaries bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                         0.5,   1,      2.5,   5,    10,    30,    60};
  pm::Histogram& duration =
      pm::BuildHistogram().Name("duration_seconds").Register(registry).Add({}, bounds);
  pm::Histogram& head =
      pm::BuildHistogram().Name("head_seconds").Register(registry).Add({}, bounds);
  pm::Family<pm::Counter>& bytes = pm::BuildCounter().Name("bytes_total").Register(registry);
  pm::Counter& in = bytes.Add({{"dir", "in"}});
  pm::Counter& out = bytes.Add({{"dir", "out"}});
  pm::Counter& upOut = bytes.Add({{"dir", "up_out"}});
  pm::Counter& upIn = bytes.Add({{"dir", "up_in"}});
  pm::Gauge& inFlight = pm::BuildGauge().Name("in_flight").Register(registry).Add({});
};

// The label lookup per request is what a status code known only at the end needs.
void BM_PrometheusCpp(benchmark::State& state) {
  static Shared s;
  for (auto _ : state) {
    s.inFlight.Increment();
    s.head.Observe(0.0007);
    s.in.Increment(180);
    s.out.Increment(1300);
    s.upOut.Increment(900);
    s.upIn.Increment(1250);
    s.inFlight.Decrement();
    s.requests.Add({{"method", "GET"}, {"code", "200"}}).Increment();
    s.duration.Observe(0.0012);
  }
}
BENCHMARK(BM_PrometheusCpp)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
