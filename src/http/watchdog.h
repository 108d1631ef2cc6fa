// Time limits on connections without a timer per wait: a connection moves the deadline of its
// Watch as it goes (a clock read and a store), and one ticker per owner cancels the pending
// operations of every connection whose deadline has passed. A read and a write may be waited
// for at once (an answer relayed while the request body still arrives), so each has its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>

namespace tarvel::http {

class Stream;

class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  // `stream` is touched only on `ex`, the connection's executor.
  Watch(boost::asio::any_io_executor ex, Stream* stream) : ex_(std::move(ex)), stream_(stream) {}

  void ArmFor(Clock::duration limit) {
    deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void Disarm() { deadline_.store(0, std::memory_order_relaxed); }
  void ArmWriteFor(Clock::duration limit) {
    writeDeadline_.store((Clock::now() + limit).time_since_epoch().count(),
                         std::memory_order_relaxed);
  }
  void DisarmWrite() { writeDeadline_.store(0, std::memory_order_relaxed); }

  // Whether the watch has cancelled the stream's operations since the last ClearFired; these
  // and Detach only on the connection's executor.
  bool Fired() const { return fired_; }
  void ClearFired() { fired_ = false; }
  void Attach(Stream* stream) { stream_ = stream; }
  // The stream is going: nothing touches it any more.
  void Detach() { stream_ = nullptr; }

 private:
  friend class Watchdog;
  bool expired(Clock::time_point now) const {
    const auto t = now.time_since_epoch().count();
    const auto d = deadline_.load(std::memory_order_relaxed);
    const auto w = writeDeadline_.load(std::memory_order_relaxed);
    return (d != 0 && t >= d) || (w != 0 && t >= w);
  }

  boost::asio::any_io_executor ex_;
  Stream* stream_;
  std::atomic<Clock::rep> deadline_{0};  // 0: no limit now
  std::atomic<Clock::rep> writeDeadline_{0};
  std::atomic<bool> posted_{false};  // a cancellation is on its way to ex_
  bool fired_ = false;
};

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  // Looks at the watches every `tick` on `ex`, while there are any.
  static std::shared_ptr<Watchdog> New(boost::asio::any_io_executor ex,
                                       Watch::Clock::duration tick);

  void Add(const std::shared_ptr<Watch>& w);
  void Remove(const std::shared_ptr<Watch>& w);

  // The tick for limits as short as `shortest`: often enough to keep to them within an eighth.
  static Watch::Clock::duration TickFor(Watch::Clock::duration shortest);

 private:
  Watchdog(boost::asio::any_io_executor ex, Watch::Clock::duration tick)
      : ex_(std::move(ex)), tick_(tick) {}
  // False, and ticking ends, once no watch is left.
  bool scan();

  boost::asio::any_io_executor ex_;
  Watch::Clock::duration tick_;
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Watch>> watches_;
  bool ticking_ = false;
};

}  // namespace tarvel::http
