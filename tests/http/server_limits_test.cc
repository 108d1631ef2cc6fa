// The server's time limits and caps, driven with short settings.
#include <gtest/gtest.h>

#include <poll.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/server.h"
#include "loopback.h"
#include "server_fixture.h"
#include "test_certs.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::Runtime;
using namespace std::chrono_literals;

// Whether the peer closes the connection within `limit`, without reading what it sent.
bool closesWithin(RawClient& c, std::chrono::milliseconds limit) {
  pollfd p{c.socket().native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char b;
  return ::recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string statusOf(const std::string& response) {
  return response.size() >= 12 ? response.substr(9, 3) : "";
}

class ServerLimitsTest : public testing::ServerFixture {};

// Answers with how reading the body ended: "ok <bytes>" or the error's message.
asio::awaitable<void> bodyOutcome(ResponseWriter& w, Request& r) {
  std::string text = "ok 0";
  if (r.body) {
    auto [data, ec] = co_await ReadAll(*r.body);
    text = ec ? ec.message() : "ok " + std::to_string(data.size());
  }
  co_await w.WriteHeader(200, static_cast<std::int64_t>(text.size()));
  co_await w.Write(text);
}

TEST_F(ServerLimitsTest, WaitsForTheClientAreTimeLimited) {
  ServerOptions o;
  o.headerTimeout = 400ms;
  o.idleTimeout = 400ms;
  o.bodyTimeout = 400ms;
  start(bodyOutcome, o);

  struct Case {
    const char* name;
    std::string sent;    // then the client says nothing more
    std::string status;  // of the answer before the close; empty: closed without one
  };
  const Case cases[] = {
      {"never a byte", "", "408"},
      {"head cut short", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", "408"},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(address());
    if (!c.sent.empty()) client.send(c.sent);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = client.readResponse();
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(ServerLimitsTest, StalledBodyIsReportedToTheHandlerAsTimedOut) {
  ServerOptions o;
  o.bodyTimeout = 300ms;
  start(bodyOutcome, o);
  RawClient c(address());
  c.send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345");
  const auto answer = c.readResponse();
  EXPECT_EQ(testing::bodyOf(answer),
            asio::error::make_error_code(asio::error::timed_out).message());
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerLimitsTest, SlowButSteadyClientsAreNotCut) {
  ServerOptions o;
  o.headerTimeout = 2s;
  o.idleTimeout = 400ms;
  o.bodyTimeout = 400ms;
  start(bodyOutcome, o);
  RawClient c(address());
  // Idle for less than the idle limit, then a body that takes several body limits to arrive,
  // a byte at a time.
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusOf(c.readResponse()), "200");
  std::this_thread::sleep_for(250ms);
  c.send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\n");
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(150ms);
    c.send("x");
  }
  EXPECT_EQ(testing::bodyOf(c.readResponse()), "ok 8");
}

// Far more than the socket buffers on both sides hold.
constexpr std::size_t kBigAnswer = 16 << 20;

// Answers kBigAnswer bytes and tells `ended` how the writing ended.
Handler bigAnswer(std::promise<error_code>& ended) {
  return [&ended](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    const std::string piece(64 << 10, 'a');
    error_code ec = co_await w.WriteHeader(200, kBigAnswer);
    for (std::size_t sent = 0; !ec && sent < kBigAnswer; sent += piece.size()) {
      ec = co_await w.Write(piece);
    }
    ended.set_value(ec);
  };
}

TEST_F(ServerLimitsTest, AnswersTheClientStopsTakingAreCutButSlowReadersAreNot) {
  ServerOptions o;
  o.sendTimeout = 400ms;
  std::promise<error_code> ended;
  start(bigAnswer(ended), o);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";

  {
    SCOPED_TRACE("a client that reads nothing");
    RawClient c(address());
    c.send(get);
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), asio::error::timed_out);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    SCOPED_TRACE("a client that reads a piece every so often, with pauses below the limit");
    ended = {};
    RawClient c(address());
    c.send(get);
    // The head and the answer, short of as many bytes as the head has.
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    while (got < kBigAnswer) {
      std::this_thread::sleep_for(100ms);
      const ssize_t n = ::recv(c.socket().native_handle(), buf.data(),
                               std::min(buf.size(), kBigAnswer - got), MSG_WAITALL);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_GE(got, kBigAnswer);
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
}

TEST_F(ServerLimitsTest, AtTheCapIdleConnectionsGiveWayAndBusyOnesShedNewcomers) {
  ServerOptions o;
  o.maxConnections = 2;
  std::atomic<bool> hold{true};
  std::atomic<int> busy{0};
  start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path() == "/busy") ++busy;
        while (r.url.path() == "/busy" && hold) {
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await bodyOutcome(w, r);
      },
      o);

  {
    // Two idle keep-alive connections: a newcomer takes the place of one of them.
    RawClient idle1(address()), idle2(address());
    for (auto* c : {&idle1, &idle2}) {
      c->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(statusOf(c->readResponse()), "200");
    }
    RawClient newcomer(address());
    newcomer.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusOf(newcomer.readResponse()), "200");
    EXPECT_TRUE(closesWithin(idle1, 2s) || closesWithin(idle2, 0ms));
  }

  // Two busy connections: a newcomer is closed at once, without an answer.
  for (int i = 0; i < 50 && server_->Connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  RawClient busy1(address()), busy2(address());
  busy1.send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  busy2.send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 500 && busy < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(busy, 2);
  RawClient shed(address());
  shed.trySend("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(shed.readResponse(), "");
  EXPECT_TRUE(shed.closedByPeer());
  hold = false;
  EXPECT_EQ(statusOf(busy1.readResponse()), "200");
  EXPECT_EQ(statusOf(busy2.readResponse()), "200");
}

class TLSLimits : public testing::TLSFiles {};

TEST_F(TLSLimits, AHandshakeNeverFinishedEndsTheConnection) {
  Runtime rt;
  ServerOptions o;
  o.headerTimeout = 300ms;
  Server server(rt.ioc(), bodyOutcome, o);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.UseTLS(path("server.pem"), path("server.key")));
  auto served = asio::co_spawn(rt.ioc(), server.Serve(), asio::use_future);
  RawClient c(server.LocalAddress());
  c.send(std::string("\x16\x03\x01", 3));  // a handshake record begun, never finished
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  rt.run(server.Shutdown(2s));
  served.wait();
}

// Over TLS every write waits for the event loop: the limit must hold there as well.
TEST_F(TLSLimits, AnAnswerTheClientTakesNothingOfEndsTheConnection) {
  Runtime rt;
  ServerOptions o;
  o.sendTimeout = 400ms;
  std::promise<error_code> ended;
  Server server(rt.ioc(), bigAnswer(ended), o);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  ASSERT_TRUE(server.UseTLS(path("server.pem"), path("server.key")));
  auto served = asio::co_spawn(rt.ioc(), server.Serve(), asio::use_future);

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<asio::ip::tcp::socket> c(io, ctx);
  const std::string address = server.LocalAddress();
  const auto colon = address.rfind(':');
  c.next_layer().connect({asio::ip::make_address(address.substr(0, colon)),
                          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  c.handshake(asio::ssl::stream_base::client);
  asio::write(c, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), asio::error::timed_out);
  rt.run(server.Shutdown(2s));
  served.wait();
}

TEST(ConnectionsForDescriptors, LeavesRoomForUpstreamConnectionsAndFiles) {
  EXPECT_EQ(ConnectionsForDescriptors(256), 96u);
  EXPECT_EQ(ConnectionsForDescriptors(1024), 480u);
  EXPECT_EQ(ConnectionsForDescriptors(10), 8u);
}

TEST_F(ServerLimitsTest, LargeHeadsShareOneMemoryBudgetUntilAnswered) {
  ServerOptions o;
  o.headerMemory = 512 << 10;
  std::atomic<bool> hold{true}, held{false};
  start(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        while (r.url.path() == "/held" && hold) {
          held = true;
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await bodyOutcome(w, r);
      },
      o);
  const std::string bigField = "X-Big: " + std::string(300 << 10, 'a');
  RawClient first(address());
  first.send("GET / HTTP/1.1\r\nHost: h\r\n" + bigField);  // unfinished: holds its share
  std::this_thread::sleep_for(200ms);
  {
    RawClient second(address());
    second.trySend("GET / HTTP/1.1\r\nHost: h\r\n" + bigField + "\r\n\r\n");
    EXPECT_EQ(statusOf(second.readResponse()), "431");
  }
  {
    RawClient small(address());
    small.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(statusOf(small.readResponse()), "200");
  }
  // Once the first request has been answered its share goes back.
  first.send("\r\n\r\n");
  EXPECT_EQ(statusOf(first.readResponse()), "200");
  std::this_thread::sleep_for(100ms);  // the server is done with the request after answering it
  RawClient third(address());
  third.send("GET /held HTTP/1.1\r\nHost: h\r\n" + bigField + "\r\n\r\n");
  for (int i = 0; i < 500 && !held; ++i) std::this_thread::sleep_for(10ms);
  {
    // The third's head is whole, but its request, which keeps it, is not answered yet.
    RawClient fourth(address());
    fourth.trySend("GET / HTTP/1.1\r\nHost: h\r\n" + bigField + "\r\n\r\n");
    EXPECT_EQ(statusOf(fourth.readResponse()), "431");
  }
  hold = false;
  EXPECT_EQ(statusOf(third.readResponse()), "200");
  std::this_thread::sleep_for(100ms);
  RawClient fifth(address());
  fifth.send("GET / HTTP/1.1\r\nHost: h\r\n" + bigField + "\r\n\r\n");
  EXPECT_EQ(statusOf(fifth.readResponse()), "200");
}

// The lingering close after an answer reads what the client still sends; a client that
// closes just as the linger time ends must not leave the timer touching a closed connection.
TEST_F(ServerLimitsTest, LingeringCloseEndsCleanlyWhenTheClientClosesAsTimeRunsOut) {
  ServerOptions o;
  o.linger = 0ms;
  start(
      [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().Set("Connection", "close");
        co_await w.WriteHeader(204, 0);
      },
      o);
  for (int i = 0; i < 200; ++i) {
    RawClient c(address());
    c.trySend("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" +
              std::string(4096, 'x'));
    c.readUntil("\r\n\r\n");
  }
  for (int i = 0; i < 100 && server_->Connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->Connections(), 0u);
}

}  // namespace
}  // namespace tarvel::http
