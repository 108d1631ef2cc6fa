/*
 * Routes counting calls to the installed Metrics, and drops them when there is none. Frequent
 * events go to a shard that belongs to the calling thread, found through a thread-local cache and
 * summed only when the metrics are collected. Reloads, renewals and the credentials' expiry go
 * straight to shared objects instead.
 */
#include "metrics/events.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/ascii.h"
#include "metrics/metrics.h"
#include "metrics/rare.h"
#include "metrics/shard.h"

namespace tarvel::metrics {
namespace {

std::atomic<Metrics*> installed{nullptr};

// The calling thread's cells in the installed Metrics; found once per thread and Metrics.
struct LocalShard {
  // 0 means that this thread has no shard yet; real ids start at 1.
  std::uint64_t owner = 0;
  Shard* shard = nullptr;
};
thread_local LocalShard local;

// The acquire load pairs with the release in Install, so a thread that sees the pointer also sees
// the finished Metrics. Only the latest owner is remembered: going back to an earlier Metrics adds
// another shard there, which leaves its sums right.
Shard* shard() {
  Metrics* m = installed.load(std::memory_order_acquire);
  if (m == nullptr) return nullptr;
  if (local.owner != m->id()) {
    // The shard comes before the owner: if Local throws, the cache still misses and the next call
    // tries again.
    local.shard = &m->Local();
    local.owner = m->id();
  }
  return local.shard;
}

// Matches exactly, case included; an unknown method shares one row, which bounds the number of
// series.
std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kOtherMethod;
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

void Install(Metrics* m) { installed.store(m, std::memory_order_release); }
Metrics* Installed() { return installed.load(std::memory_order_acquire); }
// Relaxed is enough, as the pointer is only tested and never followed.
bool Counting() { return installed.load(std::memory_order_relaxed) != nullptr; }

void Add(Count what, std::uint64_t n) {
  if (Shard* s = shard()) Bump(s->counts[static_cast<std::size_t>(what)], n);
}

void Move(Level what, std::int64_t delta) {
  if (Shard* s = shard()) Bump(s->levels[static_cast<std::size_t>(what)], delta);
}

void CountRequest(std::string_view method, int status, std::chrono::nanoseconds duration) {
  Shard* s = shard();
  if (s == nullptr) return;
  // Keeps the index inside the row: a status of -1 is counted under 0, like a request without an
  // answer.
  if (status < 0 || status >= kStatusLimit) status = 0;
  Bump(s->requests[methodIndex(method)][static_cast<std::size_t>(status)]);
  s->duration.Observe(duration);
}

void ObserveUpstreamHead(std::chrono::nanoseconds wait) {
  if (Shard* s = shard()) s->upstreamHead.Observe(wait);
}

void CountUpstreamFailure(UpstreamFailure why) {
  if (Shard* s = shard()) Bump(s->upstreamFailures[static_cast<std::size_t>(why)]);
}

void CountRefusal(Refusal why) {
  if (Shard* s = shard()) Bump(s->refusals[static_cast<std::size_t>(why)]);
}

void CountChecksumFailure(std::string_view algorithm) {
  Shard* s = shard();
  if (s == nullptr) return;
  // Without a match i ends one past the last algorithm, which is the cell for unknown names.
  std::size_t i = 0;
  while (i < kChecksumAlgorithms.size() && !EqualFold(kChecksumAlgorithms[i], algorithm)) ++i;
  Bump(s->checksumFailures[i]);
}

void CountReload(Source what, bool ok) {
  Metrics* m = Installed();
  if (m == nullptr) return;
  const auto i = static_cast<std::size_t>(what);
  m->rare().reloadCount[i][ok ? 1 : 0]->Increment();
  // Only a success moves the time, so after failed reloads it still tells when the last good one
  // happened.
  if (ok) m->rare().reloadTime[i]->Set(unixSeconds(std::chrono::system_clock::now()));
}

void CountCredentialRenewal(bool ok) {
  if (Metrics* m = Installed()) m->rare().renewalCount[ok ? 1 : 0]->Increment();
}

void SetCredentialsExpiry(std::chrono::system_clock::time_point expiry) {
  Metrics* m = Installed();
  if (m == nullptr) return;
  Rare& r = m->rare();
  std::lock_guard lock(r.expiryMu);
  // Created with the first expiry, so credentials that have none do not show a gauge of 0. The
  // lock keeps two threads from both finding the pointer null.
  if (r.expiryGauge == nullptr) r.expiryGauge = &r.expiry.Add({});
  r.expiryGauge->Set(unixSeconds(expiry));
}

}  // namespace tarvel::metrics
