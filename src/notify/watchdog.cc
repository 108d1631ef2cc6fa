#include "notify/watchdog.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "notify/notify.h"

namespace tarvel::notify {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Watchdog::Shared {
  Shared(std::size_t loops, Clock::duration period, Clock::duration limit)
      : period(period), limit(limit), lastTicks(loops) {}

  const Clock::duration period;
  const Clock::duration limit;
  // One per loop, written by its loop and read by the first loop.
  std::vector<std::atomic<Clock::rep>> lastTicks;
  std::atomic<bool> stopped{false};
};

struct Watchdog::Ticker {
  Ticker(asio::io_context& loop, std::shared_ptr<Shared> shared, std::size_t index)
      : timer(loop), shared(std::move(shared)), index(index) {}

  asio::steady_timer timer;  // touched only on its loop
  const std::shared_ptr<Shared> shared;
  const std::size_t index;
};

namespace {

using Ticker = Watchdog::Ticker;

void tick(const Ticker& t) {
  auto& shared = *t.shared;
  const auto now = Clock::now();
  shared.lastTicks[t.index].store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (t.index != 0) return;
  std::vector<Clock::time_point> last;
  last.reserve(shared.lastTicks.size());
  for (const auto& rep : shared.lastTicks) {
    last.emplace_back(Clock::duration(rep.load(std::memory_order_relaxed)));
  }
  // A failed ping is like a missed one: the manager restarts the service.
  if (AllRecent(last, now, shared.limit)) WatchdogPing();
}

void arm(const std::shared_ptr<Ticker>& t) {
  t->timer.expires_after(t->shared->period);
  t->timer.async_wait([t](const boost::system::error_code& ec) {
    if (ec || t->shared->stopped.load()) return;
    tick(*t);
    arm(t);
  });
}

}  // namespace

bool AllRecent(std::span<const Clock::time_point> lastTicks, Clock::time_point now,
               Clock::duration limit) {
  return std::all_of(lastTicks.begin(), lastTicks.end(),
                     [&](Clock::time_point last) { return now - last <= limit; });
}

Watchdog& Watchdog::operator=(Watchdog&& other) noexcept {
  if (this != &other) {
    Stop();
    shared_ = std::move(other.shared_);
    tickers_ = std::move(other.tickers_);
  }
  return *this;
}

void Watchdog::Stop() {
  if (shared_) shared_->stopped.store(true);
  // The timers belong to their loops' threads: the cancel runs there, or goes with a stopped
  // loop when it is destroyed.
  for (const auto& weak : tickers_) {
    if (auto t = weak.lock()) asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
  }
  tickers_.clear();
  shared_.reset();
}

Watchdog StartWatchdog(std::span<asio::io_context* const> loops,
                       std::chrono::microseconds watchdogUsec) {
  Watchdog w;
  if (watchdogUsec <= 0us || loops.empty()) return w;
  // A floor, so that a tiny interval cannot turn the loops into busy ones.
  const Clock::duration period = std::max<Clock::duration>(watchdogUsec / 2, 1ms);
  w.shared_ = std::make_shared<Watchdog::Shared>(loops.size(), period, watchdogUsec);
  // Until its first tick a loop counts from the start.
  const auto start = Clock::now().time_since_epoch().count();
  for (auto& last : w.shared_->lastTicks) last.store(start, std::memory_order_relaxed);
  for (std::size_t i = 0; i < loops.size(); ++i) {
    auto t = std::make_shared<Ticker>(*loops[i], w.shared_, i);
    w.tickers_.push_back(t);
    asio::post(*loops[i], [t] { arm(t); });
  }
  return w;
}

}  // namespace tarvel::notify
