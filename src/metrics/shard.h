// One thread's cells. Only the owning thread writes them, so an update is a load and a store
// (no locked instruction); a scrape reads them from another thread, hence relaxed atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/events.h"

namespace tarvel::metrics {

using Cell = std::atomic<std::uint64_t>;
using SignedCell = std::atomic<std::int64_t>;

inline void Bump(Cell& c, std::uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
inline void Bump(SignedCell& c, std::int64_t n) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Upper bounds from 1 ms to 60 s, in the usual 1-2.5-5 steps.
inline constexpr std::array<std::chrono::nanoseconds, 15> kDurationBounds = {
    std::chrono::microseconds(1000), std::chrono::microseconds(2500),
    std::chrono::microseconds(5000), std::chrono::milliseconds(10),
    std::chrono::milliseconds(25),   std::chrono::milliseconds(50),
    std::chrono::milliseconds(100),  std::chrono::milliseconds(250),
    std::chrono::milliseconds(500),  std::chrono::seconds(1),
    std::chrono::milliseconds(2500), std::chrono::seconds(5),
    std::chrono::seconds(10),        std::chrono::seconds(30),
    std::chrono::seconds(60)};

struct HistogramCells {
  std::array<Cell, kDurationBounds.size() + 1> buckets{};  // the last one: above every bound
  Cell sumNanos{0};

  void Observe(std::chrono::nanoseconds d) {
    std::size_t i = 0;
    while (i < kDurationBounds.size() && d > kDurationBounds[i]) ++i;
    Bump(buckets[i]);
    Bump(sumNanos, static_cast<std::uint64_t>(d.count() > 0 ? d.count() : 0));
  }
};

// Methods with a series of their own; any other is counted as "other".
inline constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "PUT",  "POST",
                                                             "DELETE", "OPTIONS", "PATCH"};
inline constexpr std::size_t kOtherMethod = kMethods.size();
inline constexpr int kStatusLimit = 600;  // codes 100 to 599; 0 for no answer

// As the x-amz-checksum-* fields name them.
inline constexpr std::array<std::string_view, 6> kChecksumAlgorithms = {
    "crc32", "crc32c", "crc64nvme", "sha1", "sha256", "md5"};

struct alignas(64) Shard {
  std::array<Cell, static_cast<std::size_t>(Count::kEnd)> counts{};
  std::array<SignedCell, static_cast<std::size_t>(Level::kEnd)> levels{};
  std::array<std::array<Cell, kStatusLimit>, kMethods.size() + 1> requests{};
  HistogramCells duration;
  HistogramCells upstreamHead;
  std::array<Cell, static_cast<std::size_t>(UpstreamFailure::kEnd)> upstreamFailures{};
  std::array<Cell, static_cast<std::size_t>(Refusal::kEnd)> refusals{};
  std::array<Cell, kChecksumAlgorithms.size() + 1> checksumFailures{};  // last: other
};

}  // namespace tarvel::metrics
