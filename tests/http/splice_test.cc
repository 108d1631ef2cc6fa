#include "http/splice.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http/stream.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair on loopback: `near` as the gateway holds it, `far` as the peer's socket.
struct Pair {
  explicit Pair(asio::io_context& ioc) : near(tcp::socket(ioc)), far(ioc) {
    tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    far.connect(a.local_endpoint());
    a.accept(near.socket());
  }
  Stream near;
  tcp::socket far;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Reads from `s` until the peer closes.
std::string readToEnd(tcp::socket& s) {
  std::string out;
  char buf[65536];
  boost::system::error_code ec;
  while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
  return out;
}

// The gateway ignores SIGPIPE; splicing is only used then. The moves run on the test's own
// thread, one after another, as on one event loop: they share its spare pipes.
class SpliceTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, old_); }

  std::optional<Moved> splice(Stream& from, Stream& to, std::size_t n) {
    auto f = asio::co_spawn(ioc_, Splice(from, to, n, nullptr, std::chrono::milliseconds(0)),
                            asio::use_future);
    ioc_.restart();
    ioc_.run();
    return f.get();
  }

  // Sends `sent` into the source (closing it after when `close`), moves `n` bytes to the
  // destination, and gives what moved and what the destination's peer received.
  std::pair<std::optional<Moved>, std::string> move(Pair& src, Pair& dst, const std::string& sent,
                                                    std::size_t n, bool close) {
    std::thread writer([&] {
      boost::system::error_code ec;
      asio::write(src.far, asio::buffer(sent), ec);
      if (close) src.far.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::string received;
    std::thread reader([&] { received = readToEnd(dst.far); });
    auto m = splice(src.near, dst.near, n);
    dst.near.Close();
    if (m && m->writeEc) src.near.Close();  // the writer may wait for room otherwise
    writer.join();
    reader.join();
    return {m, received};
  }

  asio::io_context ioc_;
  void (*old_)(int) = SIG_DFL;
};

TEST_F(SpliceTest, MovesTheBytesAskedForAndNoMore) {
  const struct {
    const char* name;
    std::size_t body, asked;
    bool sourceEnds;
  } cases[] = {
      {"body followed by the next message", 3 << 20, 3 << 20, false},
      {"source cut short", 100000, 1 << 20, true},
      {"less than a pipe", 1000, 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair src(ioc_), dst(ioc_);
    const std::string body = pattern(c.body);
    auto [m, received] = move(src, dst, body + "NEXT", c.asked, c.sourceEnds);
    ASSERT_TRUE(m);
    const std::size_t expected = std::min(c.body + 4, c.asked);
    EXPECT_EQ(m->n, expected);
    EXPECT_TRUE(received == (body + "NEXT").substr(0, expected)) << received.size();
    EXPECT_FALSE(m->writeEc);
    if (c.sourceEnds) {
      EXPECT_EQ(m->readEc, asio::error::eof);
    } else {
      EXPECT_FALSE(m->readEc) << m->readEc.message();
      // What follows the body stays for the connection's next reader.
      std::string next(4, '\0');
      asio::read(src.near.socket(), asio::buffer(next));
      EXPECT_EQ(next, "NEXT");
    }
    // Both connections count the bytes, as their own reads and writes would.
    EXPECT_EQ(src.near.BytesRead(), expected);
    EXPECT_EQ(dst.near.BytesWritten(), expected);
  }
}

// A destination that went away leaves bytes in the pipe: they must never reach the next one.
TEST_F(SpliceTest, DestinationGoneIsAWriteErrorAndLeavesNothingForTheNext) {
  {
    Pair src(ioc_), dst(ioc_);
    dst.far.close();
    auto [m, received] = move(src, dst, std::string(1 << 20, 'x'), 1 << 20, false);
    EXPECT_EQ(received, "");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->writeEc);
    EXPECT_LT(m->n, std::size_t{1} << 20);
  }
  Pair src(ioc_), dst(ioc_);
  const std::string body = pattern(200000);
  auto [m, received] = move(src, dst, body, body.size(), false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->n, body.size());
  EXPECT_TRUE(received == body);
}

TEST_F(SpliceTest, NothingMovesWhereSplicingCannotBeUsed) {
  // splice has no MSG_NOSIGNAL: a peer gone would end the process.
  {
    std::signal(SIGPIPE, SIG_DFL);
    Pair src(ioc_), dst(ioc_);
    asio::write(src.far, asio::buffer("abc", 3));
    EXPECT_FALSE(splice(src.near, dst.near, 3));
    std::signal(SIGPIPE, SIG_IGN);
    std::string left(3, '\0');
    asio::read(src.near.socket(), asio::buffer(left));
    EXPECT_EQ(left, "abc");
  }
  // The kernel refuses before a byte moved (a socket that is not connected).
  Pair dst(ioc_);
  Stream unconnected(tcp::socket(ioc_, tcp::v4()));
  EXPECT_FALSE(splice(unconnected, dst.near, 3));
}

TEST(PipesForDescriptors, OneInEightConnections) {
  EXPECT_EQ(PipesForDescriptors(1024), 53u);
  EXPECT_EQ(PipesForDescriptors(10), 1u);
}

}  // namespace
}  // namespace tarvel::http
