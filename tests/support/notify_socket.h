// Stands in for the service manager (systemd): a datagram socket in a folder of its own, for
// NOTIFY_SOCKET to name, and the messages that come to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::testing {

class NotifySocket {
 public:
  using Clock = std::chrono::steady_clock;

  NotifySocket();  // throws std::runtime_error when the socket cannot be made
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next message, or none when nothing comes by the deadline (or within the time).
  std::optional<std::string> ReceiveBy(Clock::time_point deadline);
  std::optional<std::string> Receive(std::chrono::milliseconds within);
  // Every message that comes by the deadline.
  std::vector<std::string> ReceiveAllBy(Clock::time_point deadline);

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace tarvel::testing
