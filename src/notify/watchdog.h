// The service manager's watchdog kept by the event loops themselves: every loop ticks on a
// timer, and WATCHDOG=1 goes out only while all of them tick, so one stuck loop gets the
// service restarted.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tarvel::notify {

using Clock = std::chrono::steady_clock;

// Whether every loop's last tick lies within `limit` before `now`.
bool AllRecent(std::span<const Clock::time_point> lastTicks, Clock::time_point now,
               Clock::duration limit);

// Ticks on every loop until stopped. Each loop records its ticks; the first loop's tick sends
// WATCHDOG=1 when every loop has ticked within the manager's interval.
class Watchdog {
 public:
  Watchdog() = default;  // watches nothing
  Watchdog(Watchdog&&) noexcept = default;
  Watchdog& operator=(Watchdog&& other) noexcept;
  ~Watchdog() { Stop(); }

  // Ends the ticking: from any thread, without waiting for the loops, whether they run or
  // were stopped. A tick under way may still send one WATCHDOG=1.
  void Stop();

  struct Shared;
  struct Ticker;

 private:
  friend Watchdog StartWatchdog(std::span<boost::asio::io_context* const> loops,
                                std::chrono::microseconds watchdogUsec);

  std::shared_ptr<Shared> shared_;
  // Kept alive by their pending waits only, so that loops destroyed first take them along.
  std::vector<std::weak_ptr<Ticker>> tickers_;
};

// Ticks every half `watchdogUsec` on each loop (the manager's advice); none when the interval
// is not positive. The loops need not run yet; the watchdog must be stopped or go before they
// are destroyed, or be left to go with them.
Watchdog StartWatchdog(std::span<boost::asio::io_context* const> loops,
                       std::chrono::microseconds watchdogUsec);

}  // namespace tarvel::notify
