// The built binary and systemd: readiness, reloads, the watchdog and stopping, as they reach
// the socket that NOTIFY_SOCKET names. No store is needed: nothing is forwarded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/notify_socket.h"
#include "support/process.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::NotifySocket;
using testing::RunningProcess;

// A loopback port that nothing listens on right now.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The whole answer to a request sent on a new connection, as far as it comes within the time.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds within) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The next message other than a watchdog ping.
std::optional<std::string> nextState(NotifySocket& manager) {
  const auto deadline = NotifySocket::Clock::now() + 20s;
  while (auto m = manager.ReceiveBy(deadline)) {
    if (*m != "WATCHDOG=1") return m;
  }
  return std::nullopt;
}

// A credentials file with static keys, in a folder of its own.
class CredsFile {
 public:
  CredsFile() {
    char tmpl[] = "/tmp/tarvel-notify-gw-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(path()) << "static:\n  access_key_id: AKIDEXAMPLE\n  secret_access_key: s\n";
  }
  ~CredsFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/creds.yaml"; }

 private:
  std::string dir_;
};

TEST(Notify, ReadyReloadWatchdogAndStopping) {
  const CredsFile creds;
  NotifySocket manager;
  const int port = unusedPort();
  const std::string local = "127.0.0.1:" + std::to_string(port);
  const std::string ombrix = "http://127.0.0.1:" + std::to_string(unusedPort());
  RunningProcess gw({TARVEL_GW_BINARY,
                     "tarvel-gw",
                     {"--verbose", "--exit-endpoint", "--local-endpoint=" + local,
                      "--ombrix-endpoint=" + ombrix, "--creds-file=" + creds.path()},
                     {"NOTIFY_SOCKET=" + manager.path(), "WATCHDOG_USEC=200000"},
                     60s});

  // Ready once the listener is there: the start-up line is already out.
  ASSERT_EQ(nextState(manager), "READY=1") << gw.OutputSoFar();
  EXPECT_EQ(gw.OutputSoFar(), "proxy server started at " + local + ", forwarding to " + ombrix);

  // Pings every tenth of a second while the loops turn.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Receive(5s), "WATCHDOG=1");

  // SIGHUP: the credentials file is read again between the two states.
  ASSERT_EQ(::kill(gw.pid(), SIGHUP), 0);
  const auto reloading = nextState(manager);
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  EXPECT_EQ(nextState(manager), "READY=1");

  // The exit endpoint: stopping is told before the process ends.
  const std::string answer = exchange(
      port, "GET /ombrix/tarvel-gw/exit HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n", 20s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
  EXPECT_EQ(nextState(manager), "STOPPING=1");
  const auto result = gw.Wait();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.err.find("SIGHUP received - request to refresh creds"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace tarvel
