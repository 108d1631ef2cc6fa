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

// Linux goes back to delaying acknowledgements after every write: a stream asked to
// acknowledge at once sets the flag anew at the second read after each write (nothing can be
// held back waiting for the first), once: here the flag is cleared before every read, which
// the kernel does only on writes.
TEST(Stream, QuickAckIsSetAgainAfterEachWrite) {
  // w: a write, r: a read; then the flag as each read left it.
  const std::string steps = "wrrrwrr";
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick" : "default");
    testing::Runtime rt;
    tcp::acceptor acceptor(rt.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
    testing::RawClient peer("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    tcp::socket socket(rt.ioc());
    acceptor.accept(socket);
    Stream stream(std::move(socket));
    stream.SetQuickAck(quick);
    peer.send("abcde");
    const auto flags = rt.run([](Stream& s, std::string steps) -> asio::awaitable<std::string> {
      std::string seen;
      for (const char step : steps) {
        if (step == 'w') {
          co_await s.async_write_some(asio::buffer("x", 1), asio::use_awaitable);
          continue;
        }
        const int zero = 0;  // as the kernel leaves it after a write
        ::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
        char c;
        co_await s.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
        seen += std::to_string(quickAckOf(s));
      }
      co_return seen;
    }(stream, steps));
    EXPECT_EQ(flags, quick ? "01001" : "00000");
  }
}

}  // namespace
}  // namespace tarvel::http
