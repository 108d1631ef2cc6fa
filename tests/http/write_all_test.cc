#include "http/write_all.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "loopback.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected pair: the gateway's side as a Stream, the peer as a RawClient.
struct Pair {
  explicit Pair(testing::Runtime& rt)
      : acceptor(rt.ioc(), {asio::ip::make_address("127.0.0.1"), 0}),
        peer("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())) {
    tcp::socket s(rt.ioc());
    acceptor.accept(s);  // the kernel completed the connection already
    // A small send buffer, so that a large write cannot go out at once.
    s.set_option(asio::socket_base::send_buffer_size(16 << 10));
    stream = std::make_unique<Stream>(std::move(s));
  }
  tcp::acceptor acceptor;
  testing::RawClient peer;
  std::unique_ptr<Stream> stream;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

TEST(WriteAll, WhatTheSocketDoesNotTakeAtOnceFollowsInOrder) {
  testing::Runtime rt;
  Pair p(rt);
  const std::string head = "head\r\n", body = pattern(1 << 20, 'a'), tail = pattern(1000, 'z');
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the sender's buffer fill
    got = p.peer.readUntil(tail);
  });
  const std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(body),
                                                asio::buffer(tail)};
  const auto ec = rt.run(WriteAll(*p.stream, parts));
  reader.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == head + body + tail) << "got " << got.size() << " bytes";
}

TEST(WriteAll, PeerGoneIsAnError) {
  testing::Runtime rt;
  Pair p(rt);
  p.peer.socket().close();
  const std::string data = pattern(1 << 20, 'a');
  boost::system::error_code ec;
  // The first write may still be taken by the kernel; the reset shows on a later one.
  for (int i = 0; i < 20 && !ec; ++i) ec = rt.run(WriteAll(*p.stream, asio::buffer(data)));
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
      << ec.message();
}

}  // namespace
}  // namespace tarvel::http
