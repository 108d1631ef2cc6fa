// A background loop that reads something again from its source: on a ticker and on SIGHUP.
#pragma once

#include <chrono>
#include <functional>

namespace tarvel::signal {

// Starts a thread that calls `onTick` every `interval` (no ticker when the interval is zero,
// negative or beyond the clock) and `onHangup` on each SIGHUP. SIGHUP is subscribed before the
// thread starts, so one sent right after this returns is caught rather than ending the process.
// Each `onHangup` call is reported to the reload observer as it begins and ends
// (signal/reload_observer.h).
//
// Gives the function that ends the loop: it waits for a call in progress for a short while,
// then lets the thread end on its own, so the callbacks may only use state they share. Throws
// std::system_error when the subscription or the thread cannot be made.
std::function<void()> StartReloadLoop(std::chrono::nanoseconds interval,
                                      std::function<void()> onTick, std::function<void()> onHangup);

}  // namespace tarvel::signal
