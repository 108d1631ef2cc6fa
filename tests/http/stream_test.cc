#include "http/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

int quickAckOf(Stream& s) {
  int v = -1;
  socklen_t n = sizeof v;
  ::getsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &v, &n);
  return v;
}

// Linux leaves quick acknowledgement mode on its own (a kept connection soon delays them
// again): a stream asked to acknowledge at once sets the flag anew before every read.
TEST(Stream, QuickAckIsSetAgainBeforeEachRead) {
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "default");
    testing::Runtime rt;
    tcp::acceptor acceptor(rt.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
    testing::RawClient peer("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    tcp::socket socket(rt.ioc());
    acceptor.accept(socket);
    Stream stream(std::move(socket));
    stream.SetQuickAck(quick);
    peer.send("ab");
    const auto flags = rt.run([](Stream& s) -> asio::awaitable<std::array<int, 2>> {
      std::array<int, 2> seen{};
      for (int& v : seen) {
        const int zero = 0;  // as the kernel leaves it between requests
        ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
        v = quickAckOf(s);
      }
      co_return seen;
    }(stream));
    EXPECT_EQ(flags[0], quick ? 1 : 0);
    EXPECT_EQ(flags[1], quick ? 1 : 0);
  }
}

}  // namespace
}  // namespace tarvel::http
