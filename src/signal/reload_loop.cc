#include "signal/reload_loop.h"

#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "signal/reload_observer.h"
#include "signal/signal.h"

namespace tarvel::signal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long ending the loop waits for a call stuck in a read (a FIFO, a hung mount) before
// letting it finish on its own: shutdown is never held up by a source.
constexpr auto kCloseWait = 2s;

// The next tick, or nothing when the interval is zero, negative or beyond the clock.
std::optional<Clock::time_point> tickAfter(Clock::time_point from,
                                           std::chrono::nanoseconds interval) {
  if (interval <= 0ns) return std::nullopt;
  const auto step = std::chrono::duration_cast<Clock::duration>(interval);
  if (step >= Clock::time_point::max() - from) return std::nullopt;
  return from + step;
}

void run(std::stop_token stop, std::chrono::nanoseconds interval,
         const std::function<void()>& onTick, const std::function<void()>& onHangup, Queue& hup) {
  auto nextTick = tickAfter(Clock::now(), interval);
  while (!stop.stop_requested()) {
    const auto sig = nextTick ? hup.ReceiveUntil(*nextTick, stop) : hup.Receive(stop);
    if (stop.stop_requested()) return;
    if (sig) {
      ReportReload(true);
      onHangup();
      ReportReload(false);
      continue;
    }
    const auto now = Clock::now();
    if (nextTick && now >= *nextTick) {
      onTick();
      // Like a ticker, ticks missed while reading are dropped rather than bunched.
      nextTick = tickAfter(*nextTick, interval);
      if (nextTick && *nextTick <= Clock::now()) nextTick = tickAfter(Clock::now(), interval);
    }
  }
}

}  // namespace

std::function<void()> StartReloadLoop(std::chrono::nanoseconds interval,
                                      std::function<void()> onTick,
                                      std::function<void()> onHangup) {
  auto hup = Listen({SIGHUP});
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future().share();
  auto loop = std::make_shared<std::jthread>([interval, onTick = std::move(onTick),
                                              onHangup = std::move(onHangup), hup,
                                              done](std::stop_token stop) {
    run(stop, interval, onTick, onHangup, *hup);
    done->set_value();
  });
  return [loop, finished] {
    if (!loop->joinable()) return;
    loop->request_stop();
    if (finished.wait_for(kCloseWait) == std::future_status::ready) {
      loop->join();
    } else {
      loop->detach();
    }
  };
}

}  // namespace tarvel::signal
