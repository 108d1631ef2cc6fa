// Messages to the service manager (systemd) about the gateway's state, through the socket that
// NOTIFY_SOCKET names. Without NOTIFY_SOCKET each is a no-op; the environment is left as it is
// so that later messages (and children) still find the socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

namespace tarvel::notify {

// Each gives the error when the message could not be sent; none when it was sent or when no
// manager listens.

// READY=1: the listener accepts, or a reload has finished.
boost::system::error_code Ready();
// RELOADING=1 with the monotonic time that newer managers want to match the reload to its
// SIGHUP; older ones ignore the time.
boost::system::error_code Reloading();
// STOPPING=1: shutdown has begun.
boost::system::error_code Stopping();
// WATCHDOG=1: the process is alive; the manager restarts it when these stop coming.
boost::system::error_code WatchdogPing();

// The RELOADING=1 message for a CLOCK_MONOTONIC reading.
std::string ReloadingMessage(std::chrono::microseconds monotonic);

// How often the manager wants WATCHDOG=1 at the least (WATCHDOG_USEC); none when no manager
// listens, no watchdog is set, it is meant for another process or its value is malformed.
std::optional<std::chrono::microseconds> WatchdogInterval();

}  // namespace tarvel::notify
