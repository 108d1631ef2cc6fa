/*
 * Passes state messages to libsystemd and turns its results into error codes; it keeps no state of
 * its own. The message functions all go through send(), while WatchdogInterval only reads the
 * environment.
 */
#include "notify/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>

namespace tarvel::notify {
namespace {

// Keeps NOTIFY_SOCKET set: every later message, and any child, needs it.
constexpr int kKeepEnvironment = 0;

boost::system::error_code send(const char* state) {
  const int r = sd_notify(kKeepEnvironment, state);
  // sd_notify returns a negated errno on failure, so -2 becomes system error 2; 0, meaning no
  // socket is set, counts as success.
  if (r < 0) return {-r, boost::system::system_category()};
  return {};
}

std::chrono::microseconds monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Cuts off below a microsecond: 5 s and 1999 ns give 5000001.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

boost::system::error_code Ready() { return send("READY=1"); }

boost::system::error_code Reloading() { return send(ReloadingMessage(monotonicNow()).c_str()); }

boost::system::error_code Stopping() { return send("STOPPING=1"); }

boost::system::error_code WatchdogPing() { return send("WATCHDOG=1"); }

std::string ReloadingMessage(std::chrono::microseconds monotonic) {
  // Assignments in one message are separated by newlines; both must travel together.
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonic.count());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  // A watchdog without the socket to answer it on would only cost timers.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return std::nullopt;
  std::uint64_t usec = 0;
  // Zero or a negative result both mean there is no interval to keep.
  if (sd_watchdog_enabled(kKeepEnvironment, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

}  // namespace tarvel::notify
