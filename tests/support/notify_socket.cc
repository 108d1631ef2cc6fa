/*
 * Binds a Unix datagram socket in a fresh directory and hands out the messages sent to it. The
 * constructor makes directory and socket, and the destructor removes both. The receive calls all
 * rest on ReceiveBy, which polls against a fixed point in time.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tarvel::testing {

NotifySocket::NotifySocket() {
  char tmpl[] = "/tmp/tarvel-notify-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  path_ = dir_ + "/notify.sock";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy writes no terminator, so the zeroed struct and the spare last byte supply it.
  path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // The destructor does not run when a constructor throws, so this cleans up by hand.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot bind " + path_);
  }
}

// Closing does not delete the socket's file; removing the directory does.
NotifySocket::~NotifySocket() {
  ::close(fd_);
  std::filesystem::remove_all(dir_);
}

std::optional<std::string> NotifySocket::ReceiveBy(Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so interruptions do not lengthen the wait. Rounding up turns
    // 0.4 ms into 1 rather than 0, which would give up early. Past the deadline the wait is 0,
    // since a negative one would block forever, and a message already queued is still returned.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready == 0) return std::nullopt;
    if (ready < 0) continue;  // interrupted
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds within) {
  return ReceiveBy(Clock::now() + within);
}

// Returns only once the deadline has passed, even when messages came early.
std::vector<std::string> NotifySocket::ReceiveAllBy(Clock::time_point deadline) {
  std::vector<std::string> all;
  while (auto m = ReceiveBy(deadline)) all.push_back(std::move(*m));
  return all;
}

}  // namespace tarvel::testing
