/*
 * Runs a real server on loopback and talks to it in raw bytes, so that framing, connection reuse
 * and shutdown are seen as a client sees them. Most tests start the server with the echo handler,
 * whose answer spells out the parsed request, and compare that text with what was sent. Others use
 * a handler that ignores the body, or one that blocks until the test releases it. Handlers run on
 * the runtime's event loops while the test thread drives the client, so state shared between them
 * goes through atomics, promises or a mutex.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback.h"
#include "server_fixture.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using testing::bodyOf;
using testing::RawClient;
using testing::Runtime;
using namespace std::chrono_literals;

// Answers with what it saw of the request, body and trailer included.
asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
  std::string body;
  if (r.body) {
    // The body is read to its end first, because the trailer follows it on the wire and is looked
    // at further down.
    auto [data, ec] = co_await ReadAll(*r.body);
    if (ec) co_return;
    body = data;
  }
  std::string text = r.method + " " + std::string(r.url.encoded_target()) + " host=" + r.host +
                     " len=" + std::to_string(r.contentLength) + " body=" + body;
  if (r.trailer) {
    for (const auto& f : r.trailer->Fields()) text.append(" trailer:").append(f.name).append("=").append(f.value);
  }
  w.header().Set("Content-Type", "text/plain");
  // The exact length is announced here, so the text must be complete before the head is written.
  co_await w.WriteHeader(200, static_cast<std::int64_t>(text.size()));
  co_await w.Write(text);
}

class ServerTest : public testing::ServerFixture {};

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  start(echo);
  RawClient c(address());
  c.send("GET /b/k?x=1&y HTTP/1.1\r\nHost: gw.test:9000\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readResponse()), "GET /b/k?x=1&y host=gw.test:9000 len=0 body=");
  c.send("PUT /b/k2 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  const std::string second = c.readResponse();
  EXPECT_EQ(second.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(second.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(bodyOf(second), "PUT /b/k2 host=h len=5 body=hello");
  c.send("HEAD /b/k HTTP/1.1\r\nHost: h\r\n\r\n");
  // A HEAD answer announces a length but sends no body, so reading stops at the blank line.
  const std::string head = c.readUntil("\r\n\r\n");
  // The 28 bytes are those of "HEAD /b/k host=h len=0 body=", the text echo would have sent.
  EXPECT_NE(head.find("Content-Length: 28"), std::string::npos);  // as GET, without the body
  c.send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(c.readResponse()), "GET /last host=h len=0 body=");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, HeadsInPiecesPipelinedOrCut) {
  start(echo);
  {
    RawClient c(address());
    c.send("GET /a HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    // Splits the blank line that ends the head, so the server has to recognise the end across two
    // reads.
    c.send("st: h\r\n\r");
    std::this_thread::sleep_for(50ms);
    // The rest of the first head, then two whole requests in one piece.
    c.send("\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    for (const char* want : {"GET /a", "GET /b", "GET /c"}) {
      EXPECT_EQ(bodyOf(c.readResponse()).substr(0, 6), want);
    }
  }
  {
    // Cut inside a head: no answer, the connection just ends.
    RawClient c(address());
    // The blank line is missing. Shutting down only the sending side leaves the client able to see
    // whether an answer comes.
    c.send("GET /a HTTP/1.1\r\nHost: h\r\n");
    ::shutdown(c.socket().native_handle(), SHUT_WR);
    EXPECT_EQ(c.readResponse(), "");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Every answered request is handed on once, with the bytes its exchange moved: pipelined
// requests share reads but not counts, and the server's own refusals are recorded with why.
TEST_F(ServerTest, RecordsEachAnsweredRequest) {
  // Guards records, which the server's callback fills while the test thread waits for them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RequestRecord> records;
  ServerOptions o;
  o.onAnswered = [&](const RequestRecord& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
    cv.notify_all();
  };
  start(echo, o);
  const std::string put = "PUT /b/k?v=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  const std::string get = "GET /b/k HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string refused = "GET /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n";
  std::vector<std::size_t> answers;
  {
    RawClient c(address());
    // Both requests go out in one piece, so the server may read the start of the GET along with
    // the body of the PUT, yet each record must count only its own bytes.
    c.send(put + get);
    answers.push_back(c.readResponse().size());
    answers.push_back(c.readResponse().size());
  }
  {
    RawClient c(address());
    c.send(refused);
    answers.push_back(c.readResponse().size());
  }
  std::unique_lock lock(mu);
  // The client can have its answer before the record is made, hence the wait. It returns with the
  // lock held, which covers the checks below.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return records.size() >= 3; }));
  ASSERT_EQ(records.size(), 3u);
  const struct {
    const char* method;
    const char* target;
    int status;
    std::size_t in;
    bool reason;
  } want[] = {{"PUT", "/b/k?v=1", 200, put.size(), false},
              {"GET", "/b/k", 200, get.size(), false},
              {"GET", "/c", 400, refused.size(), true}};
  for (std::size_t i = 0; i < 3; ++i) {
    // The two connections are answered on either event loop: their records may come in either
    // order.
    const auto found = std::find_if(records.begin(), records.end(), [&](const RequestRecord& r) {
      return r.target == want[i].target;
    });
    ASSERT_NE(found, records.end()) << want[i].target;
    const auto& r = *found;
    EXPECT_EQ(r.method, want[i].method) << i;
    EXPECT_EQ(r.status, want[i].status) << i;
    EXPECT_EQ(r.bytesIn, want[i].in) << i;
    // Compared with the size of the whole answer, head included, as the client received it.
    EXPECT_EQ(r.bytesOut, answers[i]) << i;
    EXPECT_EQ(!r.reason.empty(), want[i].reason) << i << ": " << r.reason;
    EXPECT_TRUE(r.remoteAddr.starts_with("127.0.0.1:")) << r.remoteAddr;
    EXPECT_FALSE(r.upstream.has_value());
    EXPECT_GT(r.duration.count(), 0);
  }
}

TEST_F(ServerTest, ChunkedBodiesAndTrailersBothWays) {
  start(echo);
  RawClient c(address());
  c.send(
      "PUT /o HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: "
      "x-amz-checksum-crc32\r\n"
      "\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nx-amz-checksum-crc32: AAAA\r\n\r\n");
  // The chunks of 3 and 4 bytes join to "abcdefg" and the chunk extension is dropped. A chunked
  // body has no known length, shown as -1, and the trailer's name comes back in canonical case.
  EXPECT_EQ(bodyOf(c.readResponse()),
            "PUT /o host=h len=-1 body=abcdefg trailer:X-Amz-Checksum-Crc32=AAAA");

  server_.reset();
  start([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    // A length of -1 means unknown, which makes the server send the body in chunks.
    co_await w.WriteHeader(200, -1);
    co_await w.Write(std::string_view("hello"));
    co_await w.Write(std::string_view(""));  // an empty write must not end the body
    co_await w.Write(std::string_view(" world"));
    Header trailer;
    trailer.Set("X-Checksum", "42");
    co_await w.Finish(&trailer);
  });
  RawClient d(address());
  d.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string r = d.readResponse();
  EXPECT_NE(r.find("Transfer-Encoding: chunked"), std::string::npos);
  // The chunking is left in the text so the framing can be checked: " world" is 6 bytes with its
  // space, and the trailer comes after the zero chunk.
  EXPECT_EQ(bodyOf(r), "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n");
}

TEST_F(ServerTest, ExpectContinueOnlyWhenTheBodyIsRead) {
  start([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // This branch never reads the body, so no 100 Continue may precede the 403.
    if (r.url.path() == "/refuse") {
      co_await ReplyError(w, "Failed to get credentials: no", 403);
      co_return;
    }
    co_await echo(w, r);
  });
  RawClient c(address());
  c.send("PUT /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The client holds back its data until this arrives, which is once echo starts to read the body.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("data");
  EXPECT_EQ(bodyOf(c.readResponse()), "PUT /ok host=h len=4 body=data");

  c.send("PUT /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const std::string refused = c.readResponse();
  EXPECT_EQ(refused.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(refused.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(refused.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(refused), "Failed to get credentials: no\n");
  EXPECT_TRUE(c.closedByPeer());  // the withheld body would otherwise be read as a request
}

TEST_F(ServerTest, UnreadBodyIsSkippedWhenSmallElseConnectionEnds) {
  start(
      [](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.WriteHeader(204, 0); });
  RawClient c(address());
  // The handler leaves these 10 bytes unread. The next request on the same connection is
  // understood only if the server skips them first.
  c.send("PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
  // 4194304 is 4 << 20, the number of bytes sent next, so the body is whole and merely too large
  // to skip.
  c.send("PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n");
  c.trySend(std::string(4 << 20, 'x'));  // the server may stop reading before the end
  EXPECT_EQ(c.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 204");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, RefusesMalformedAndOversizedHeads) {
  start(echo);
  {
    RawClient c(address());
    // With default options the limit on a head lies between the two sizes tried: 900 << 10 is
    // 921600 bytes and passes, 1100 << 10 is 1126400 and gets a 431.
    c.send("GET /" + std::string(900 << 10, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    RawClient c(address());
    // The server may answer and close before the whole head is written.
    c.trySend("GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100 << 10, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.readResponse().substr(0, 12), "HTTP/1.1 431");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(address());
    c.send("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_EQ(c.readResponse().substr(0, 12), "HTTP/1.1 400");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Shutdown, then a mark that it returned.
asio::awaitable<boost::system::error_code> shutdownAndMark(Server& server,
                                                           std::atomic<bool>& returned) {
  const auto ec = co_await server.Shutdown(5s);
  // Set before the coroutine ends, so the flag is already true when the future built on it becomes
  // ready.
  returned = true;
  co_return ec;
}

TEST_F(ServerTest, ShutdownClosesIdleAndWaitsForActive) {
  std::promise<void> entered;
  std::atomic<bool> shutdownReturned{false};
  std::atomic<bool> answeredDuringShutdown{false};
  std::atomic<bool> released{false};
  start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const bool slow = r.url.path() == "/slow";
    if (slow) {
      // A promise can be set only once, so a test may send just one request for the slow path.
      entered.set_value();
      // A flag looked at every few milliseconds: unlike a timer's cancel, a release that comes
      // before the wait begins is not lost.
      while (!released) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    co_await echo(w, r);
    // Read after the answer is written: it stays true only if Shutdown was still waiting at that
    // moment.
    if (slow) answeredDuringShutdown = !shutdownReturned;
  });
  RawClient idle(address());
  idle.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  // Once its answer has been read, this connection is idle and open, the kind Shutdown should
  // close at once.
  idle.readResponse();
  RawClient active(address());
  active.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait, Shutdown could begin before the slow request reached its handler and would
  // have nothing to wait for.
  entered.get_future().wait();

  // Spawned rather than run to completion, because the test thread has to release the handler
  // while Shutdown waits.
  auto shutdown =
      asio::co_spawn(rt_.ioc(), shutdownAndMark(*server_, shutdownReturned), asio::use_future);
  EXPECT_TRUE(idle.closedByPeer());
  // Serve ends as soon as shutdown begins, even though a request is still being answered.
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(served_.get(), asio::error::operation_aborted);
  EXPECT_FALSE(shutdownReturned);  // the active request holds it

  released = true;
  EXPECT_EQ(bodyOf(active.readResponse()), "GET /slow host=h len=0 body=");
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(shutdown.get());
  EXPECT_TRUE(answeredDuringShutdown);
  // The listener is gone, so connecting fails in the client's constructor.
  EXPECT_THROW(RawClient{address()}, boost::system::system_error);
  // Calling get() above used up served_, and waiting on it again is not allowed; with no server
  // left, TearDown does not try.
  server_.reset();
}

TEST_F(ServerTest, ShutdownGivesUpAfterItsLimit) {
  std::promise<void> entered;
  start([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    entered.set_value();
    // Far longer than the 200ms given to Shutdown, so the limit runs out while the handler is
    // still asleep.
    asio::steady_timer t(co_await asio::this_coro::executor, 3s);
    co_await t.async_wait(asio::use_awaitable);
    co_await echo(w, r);
  });
  RawClient c(address());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  EXPECT_EQ(rt_.run(server_->Shutdown(200ms)), asio::error::timed_out);
  served_.wait();
  // Keeps TearDown from shutting the same server down a second time.
  server_.reset();
}

TEST_F(ServerTest, ListenErrors) {
  start(echo);
  Server other(rt_.ioc(), echo);
  auto taken = other.Listen(address());
  ASSERT_TRUE(taken.has_error());
  // Only the start of the message is compared, since the rest is the system's own wording. A find
  // from the back limited to position 0 is a test for a prefix.
  EXPECT_EQ(taken.error().message().rfind("listen tcp " + address() + ": bind: ", 0), 0u)
      << taken.error().message();
  EXPECT_TRUE(other.Listen("no-port").has_error());
  // Cut to 16 bits, 65536 would become 0 and bind any free port, so the number has to be checked
  // before it is narrowed.
  auto wrapped = other.Listen("127.0.0.1:65536");  // not taken as port 0
  ASSERT_TRUE(wrapped.has_error());
  EXPECT_EQ(wrapped.error().message(), "listen tcp: address 65536: invalid port");
  auto tls = other.UseTLS("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_TRUE(tls.has_error());
  // Neither file exists; the error names the certificate, so that is the one reported first.
  EXPECT_EQ(tls.error().message(), "open /nonexistent/cert.pem: no such file or directory");
}

}  // namespace
}  // namespace tarvel::http
