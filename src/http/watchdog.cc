/*
 * Enforces the deadlines of many connections with one coroutine that wakes at each tick and scans
 * the registered watches. An expired watch is not cancelled from the scan: a handler posted to the
 * connection's executor checks again and cancels there. The first Add starts the coroutine, and it
 * ends when a scan finds no watch or the Watchdog is gone.
 */
#include "http/watchdog.h"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/stream.h"

namespace tarvel::http {

namespace asio = boost::asio;

std::shared_ptr<Watchdog> Watchdog::New(asio::any_io_executor ex, Watch::Clock::duration tick) {
  return std::shared_ptr<Watchdog>(new Watchdog(std::move(ex), tick));
}

// A limit of 200 ms gives 25 ms; 16 ms would give 2 and is raised to 5; 30 s would give 3.75 s and
// is lowered to 1 s.
Watch::Clock::duration Watchdog::TickFor(Watch::Clock::duration shortest) {
  return std::clamp<Watch::Clock::duration>(shortest / 8, std::chrono::milliseconds(5),
                                            std::chrono::seconds(1));
}

void Watchdog::Add(const std::shared_ptr<Watch>& w) {
  std::lock_guard lock(mu_);
  watches_.insert(w);
  if (ticking_) return;
  ticking_ = true;
  // The lambda captures nothing: its parameters live in the coroutine's frame, while captures
  // would die with the lambda object at the end of this statement.
  asio::co_spawn(
      ex_,
      [](std::weak_ptr<Watchdog> weak, Watch::Clock::duration tick) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(tick);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          // Locked only for the scan, so that a waiting ticker does not keep the Watchdog alive.
          const auto self = weak.lock();
          if (!self || !self->scan()) co_return;
        }
      }(weak_from_this(), tick_),
      asio::detached);
}

// A handler already posted still holds the watch; Detach is what makes it do nothing.
void Watchdog::Remove(const std::shared_ptr<Watch>& w) {
  std::lock_guard lock(mu_);
  watches_.erase(w);
}

bool Watchdog::scan() {
  const auto now = Watch::Clock::now();
  std::lock_guard lock(mu_);
  // Decided under the lock Add takes, so a new watch either is seen by this scan or starts a new
  // ticker.
  if (watches_.empty()) {
    ticking_ = false;
    return false;
  }
  for (const auto& w : watches_) {
    if (!w->expired(now) || w->posted_.exchange(true)) continue;
    // Looked at again on the connection's executor: the wait may have ended meanwhile.
    asio::post(w->ex_, [w] {
      // Cleared first, so that a deadline renewed meanwhile can be acted on by a later scan.
      w->posted_ = false;
      if (w->stream_ == nullptr || !w->expired(Watch::Clock::now())) return;
      // Set before the cancellation, so the aborted operation can tell a timeout from another
      // abort.
      w->fired_ = true;
      boost::system::error_code ignored;
      w->stream_->socket().cancel(ignored);
    });
  }
  return true;
}

}  // namespace tarvel::http
