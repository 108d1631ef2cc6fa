/*
 * Checks the reverse proxy over real loopback sockets: a raw client talks to a gateway server,
 * whose handler passes each request through the proxy and its client to an upstream server. Each
 * test supplies the upstream's handler, then compares what that handler saw with what the raw
 * client got back. The upstream has to be started before the gateway, because the gateway takes
 * its target from the upstream's URL. The servers run on the fixture's event loop while the test
 * thread blocks on sockets and futures, so handlers report back through a locked set, atomics and
 * promises.
 */
#include "http/reverse_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/server.h"
#include "loopback.h"
#include "support/stderr_capture.h"
#include "test_certs.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using testing::bodyOf;
using testing::RawClient;
using testing::Runtime;
using namespace std::chrono_literals;
using tarvel::testing::StderrCapture;

// An upstream, a gateway in front of it made of the server, the client and the reverse proxy,
// all on loopback.
class ReverseProxyTest : public ::testing::Test {
 protected:
  void startUpstream(Handler h, bool tls = false) {
    upstream_ = std::make_unique<Server>(rt_.ioc(), std::move(h));
    ASSERT_TRUE(upstream_->Listen("127.0.0.1:0"));
    if (tls) {
      ASSERT_TRUE(upstream_->UseTLS(testing::TLSFiles::path("server.pem"),
                                    testing::TLSFiles::path("server.key")));
    }
    upstreamServed_ = asio::co_spawn(rt_.ioc(), upstream_->Serve(), asio::use_future);
    // Port 0 lets the kernel pick a free port, so the URL can only be built once Listen has
    // succeeded.
    upstreamURL_ = std::string(tls ? "https://" : "http://") + upstream_->LocalAddress();
  }

  // Needs upstreamURL_ to be set. It may be called again once the previous gateway has been shut
  // down and reset; client_ and proxy_ are then replaced as well.
  void startGateway(ClientOptions options = {}) {
    auto client = Client::New(rt_.ioc(), std::move(options));
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
    // An owning copy, captured by value, so the aiming step does not depend on upstreamURL_
    // afterwards. It replaces only the scheme, the authority and the host; path and query stay as
    // the client sent them.
    const boost::urls::url target = *boost::urls::parse_absolute_uri(upstreamURL_);
    proxy_ = std::make_unique<ReverseProxy>(client_, [target](Request& out) {
      out.url.set_scheme(target.scheme());
      out.url.set_encoded_authority(target.encoded_authority());
      out.host = std::string(target.encoded_host_and_port());
    });
    // The handler looks proxy_ up through the fixture on each request, so proxy_ must stay in
    // place for as long as this server handles requests.
    gateway_ = std::make_unique<Server>(
        rt_.ioc(), [this](ResponseWriter& w, Request& r) { return proxy_->Serve(w, r); });
    ASSERT_TRUE(gateway_->Listen("127.0.0.1:0"));
    gatewayServed_ = asio::co_spawn(rt_.ioc(), gateway_->Serve(), asio::use_future);
  }

  void TearDown() override {
    // The gateway goes first, while the upstream its requests depend on is still there. Either
    // pointer may be null: tests reset servers themselves, and setup can stop early.
    for (auto* s : {gateway_.get(), upstream_.get()}) {
      if (s != nullptr) rt_.run(s->Shutdown(2s));
    }
  }

  std::string gateway() { return gateway_->LocalAddress(); }

  // Declared first and so destroyed last: the servers and the client are built on its io_context.
  Runtime rt_;
  std::unique_ptr<Server> upstream_, gateway_;
  std::future<boost::system::error_code> upstreamServed_, gatewayServed_;
  std::string upstreamURL_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<ReverseProxy> proxy_;
};

// Answers with the request's header lines and body.
asio::awaitable<void> echoHeaders(ResponseWriter& w, Request& r) {
  // The whole text is gathered before anything is sent, which gives WriteHeader an exact length.
  // Host gets a line of its own ahead of the other fields, which follow in their stored order.
  std::string text = r.method + " " + std::string(r.url.encoded_target()) + "\n";
  text += "Host: " + r.host + "\n";
  for (const auto& f : r.header.Fields()) text.append(f.name).append(": ").append(f.value).append("\n");
  if (r.body) {
    auto [data, ec] = co_await ReadAll(*r.body);
    text += "body=" + data + "\n";
  }
  // Looked at only after the body was read to its end, since trailer fields follow the last chunk.
  if (r.trailer) {
    for (const auto& f : r.trailer->Fields()) text.append("trailer ").append(f.name).append(": ").append(f.value).append("\n");
  }
  co_await w.WriteHeader(200, static_cast<std::int64_t>(text.size()));
  co_await w.Write(text);
}

TEST_F(ReverseProxyTest, OutboundHeadersAndKeepAlive) {
  std::mutex mu;
  std::set<std::string> upstreamPeers;
  startUpstream([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      upstreamPeers.insert(r.remoteAddr);
    }
    w.header().Set("Keep-Alive", "timeout=5");
    w.header().Set("Proxy-Authenticate", "Basic");
    w.header().AddVerbatim("x-amz-meta-colour", "blue");  // S3 writes metadata in lower case
    co_await echoHeaders(w, r);
  });
  startGateway();
  RawClient c(gateway());
  for (int i = 0; i < 5; ++i) {
    // Connection names X-Hop, which makes that field hop-by-hop for this request, to be dropped
    // along with Keep-Alive, Proxy-Authorization and Upgrade. Te: trailers is kept, but is
    // expected last in the echo although it is sent before X-Forwarded-For; the body is compared
    // exactly, so order counts.
    c.send(
        "GET /b/k?list-type=2 HTTP/1.1\r\nHost: gw.local\r\nConnection: keep-alive, X-Hop\r\n"
        "X-Hop: secret\r\nKeep-Alive: 300\r\nProxy-Authorization: Basic x\r\nTe: trailers\r\n"
        "Upgrade: h2c\r\nX-Forwarded-For: 10.1.2.3\r\nX-Amz-Meta-A: kept\r\n\r\n");
    const std::string r = c.readResponse();
    ASSERT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK") << r;
    // The search covers the echoed request in the body too, so a Keep-Alive let through in either
    // direction fails here.
    EXPECT_EQ(r.find("Keep-Alive"), std::string::npos);
    EXPECT_EQ(r.find("Proxy-Authenticate"), std::string::npos);
    // Clients take metadata keys from the names as written.
    EXPECT_NE(r.find("\r\nx-amz-meta-colour: blue\r\n"), std::string::npos) << r;
    // The aiming step set the upstream's host; no User-Agent appears of its own.
    EXPECT_EQ(bodyOf(r), "GET /b/k?list-type=2\nHost: " + upstream_->LocalAddress() +
                             "\nX-Forwarded-For: 10.1.2.3, 127.0.0.1\nX-Amz-Meta-A: kept\n"
                             "Te: trailers\n");
  }
  EXPECT_EQ(upstreamPeers.size(), 1u);  // one upstream connection served all five
  EXPECT_EQ(client_->IdleConnections(), 1u);
}

TEST_F(ReverseProxyTest, ChunkedBodiesAndTrailersBothWays) {
  startUpstream([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto [data, ec] = co_await ReadAll(*r.body);
    // Has to be set before WriteHeader sends the head; it announces the field that Finish sends
    // after the body.
    w.header().Set("Trailer", "X-Sum");
    co_await w.WriteHeader(200, -1);
    co_await w.Write("got " + data + " with " +
                     std::string(r.trailer->Get("X-Amz-Checksum-Crc32")));
    Header t;
    t.Set("X-Sum", "7");
    co_await w.Finish(&t);
  });
  startGateway();
  RawClient c(gateway());
  c.send(
      "PUT /o HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTe: trailers\r\n"
      "Trailer: X-Amz-Checksum-Crc32\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n"
      "X-Amz-Checksum-Crc32: q83vEg==\r\n\r\n");
  const std::string r = c.readResponse();
  EXPECT_NE(r.find("Trailer: X-Sum\r\n"), std::string::npos) << r;
  // The body is compared in its chunked form: 17 is hexadecimal for the 23 bytes of "got abcde
  // with q83vEg==". The request's chunks of 2 and 3 bytes reach the handler joined as "abcde".
  EXPECT_EQ(bodyOf(r), "17\r\ngot abcde with q83vEg==\r\n0\r\nX-Sum: 7\r\n\r\n");
}

TEST_F(ReverseProxyTest, ExpectContinueEndToEnd) {
  std::atomic<int> bodiesRead{0};
  startUpstream([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path() == "/denied") {
      co_await ReplyError(w, "Access Denied", 403);
      co_return;
    }
    // Counted only on the path that goes on to read the body; /denied returns before it, so the
    // final count is 1.
    ++bodiesRead;
    co_await echoHeaders(w, r);
  });
  startGateway();
  RawClient c(gateway());
  c.send("PUT /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this interim answer has arrived, so the exchange cannot depend on
  // bytes sent early.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_NE(bodyOf(c.readResponse()).find("body=abc"), std::string::npos);

  RawClient d(gateway());
  d.send("PUT /denied HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  const std::string r = d.readResponse();
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 403") << r;  // relayed at once, no 100 first
  EXPECT_EQ(bodyOf(r), "Access Denied\n");
  EXPECT_EQ(bodiesRead.load(), 1);
}

TEST_F(ReverseProxyTest, UnreachableUpstreamIs502WithLogLine) {
  startUpstream(echoHeaders);
  startGateway();
  // The gateway was started while the upstream still had an address, and keeps that address as its
  // target. Serve must have ended before the server it runs on is destroyed.
  rt_.run(upstream_->Shutdown(1s));
  upstreamServed_.wait();
  upstream_.reset();  // nothing listens on that port any more

  StderrCapture err;
  RawClient c(gateway());
  c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string r = c.readResponse();
  EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 502");
  EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos);
  // Read right after the answer, so the proxy has to log before the client sees the 502.
  const std::string log = err.Text();
  // "YYYY/MM/DD HH:MM:SS http: proxy error: connecting to 127.0.0.1:P: ..."
  ASSERT_GE(log.size(), 20u) << log;
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[13], ':');
  // The time stamp takes 19 characters and a space, so the message starts at 20. The 43 characters
  // compared end just before the port, which differs from run to run.
  EXPECT_EQ(log.substr(20, 43), "http: proxy error: connecting to 127.0.0.1:") << log;
}

TEST_F(ReverseProxyTest, LargeDownloadStreamsAndClientAbortCancelsUpstream) {
  constexpr std::size_t kChunk = 1 << 20;
  std::promise<error_code> upstreamWriteEnded;
  startUpstream([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // /endless announces 2^20 blocks of 1 MiB, which is 1 TiB, so it cannot finish before the
    // client leaves; the other path sends 16 MiB.
    const std::size_t chunks = r.url.path() == "/endless" ? 1 << 20 : 16;
    std::string block(kChunk, 'z');
    co_await w.WriteHeader(200, static_cast<std::int64_t>(chunks * kChunk));
    error_code ec;
    for (std::size_t i = 0; i < chunks && !ec; ++i) ec = co_await w.Write(block);
    // A promise can be set only once, so the plain download must leave it alone.
    if (r.url.path() == "/endless") upstreamWriteEnded.set_value(ec);
  });
  startGateway();
  {
    RawClient c(gateway());
    c.send("GET /16MiB HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string r = c.readResponse();
    EXPECT_EQ(bodyOf(r).size(), 16 * kChunk);
    EXPECT_EQ(bodyOf(r).find_first_not_of('z'), std::string::npos);
  }
  {
    RawClient c(gateway());
    c.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waits for body bytes, so that the close falls in the middle of the download and not before
    // it.
    c.readUntil("zzzz");
  }  // the client goes away mid-download
  auto ended = upstreamWriteEnded.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());  // the upstream's write failed: its exchange was dropped
}

TEST_F(ReverseProxyTest, ClientAbortMidUploadReachesUpstream) {
  std::promise<void> upstreamGotBytes;
  std::promise<error_code> upstreamReadEnded;
  startUpstream([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::vector<char> buf(65536);
    error_code ec;
    bool first = true;
    for (;;) {
      auto res = co_await r.body->Read(buf);
      // The exchange makes this fire for the first bytes only; setting the promise a second time
      // would throw.
      if (res.n > 0 && std::exchange(first, false)) upstreamGotBytes.set_value();
      if (res.ec) {
        ec = res.ec;
        break;
      }
    }
    // A regular end of body becomes an empty error code, so the check at the end fails if the
    // upstream took the cut upload for a whole one.
    upstreamReadEnded.set_value(IsEnd(ec) ? error_code{} : ec);
    co_await w.WriteHeader(200, 0);
  });
  startGateway();
  {
    RawClient c(gateway());
    c.send("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
    // 100,000 of the 10,000,000 bytes announced, so the body is still 9,900,000 short when the
    // client closes.
    c.send(std::string(100000, 'u'));
    // The upload is under way upstream before the client goes.
    ASSERT_EQ(upstreamGotBytes.get_future().wait_for(10s), std::future_status::ready);
  }
  auto ended = upstreamReadEnded.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());  // a short body, never a complete one
}

// The fixture already has a base, so the suite-wide certificate setup and teardown are forwarded
// to TLSFiles instead of inherited.
class ReverseProxyTLSTest : public ReverseProxyTest {
 protected:
  static void SetUpTestSuite() { testing::TLSFiles::SetUpTestSuite(); }
  static void TearDownTestSuite() { testing::TLSFiles::TearDownTestSuite(); }
};

TEST_F(ReverseProxyTLSTest, UpstreamTrustFromCAFileOrInsecure) {
  startUpstream(echoHeaders, /*tls=*/true);
  const struct {
    const char* name;
    bool addCA;
    bool insecure;
    const char* status;
  } cases[] = {
      {"system roots only", false, false, "HTTP/1.1 502"},
      {"system roots and the CA file", true, false, "HTTP/1.1 200"},
      {"insecure", false, true, "HTTP/1.1 200"},
  };
  // One upstream serves all the cases, but each gets a fresh gateway and client: trust is set when
  // the client is made, and a new client has no connection left over from an earlier case.
  for (const auto& c : cases) {
    ClientOptions options;
    options.tls.insecureSkipVerify = c.insecure;
    if (c.addCA) {
      auto pool = SystemCertPool();
      ASSERT_TRUE(pool);
      ASSERT_TRUE(AppendCertsFromPEMFile(*pool, testing::TLSFiles::path("ca.pem")));
      options.tls.roots = *pool;
    }
    startGateway(options);
    // Made anew for each case, so the text searched below belongs to this case's request.
    StderrCapture err;
    RawClient client(gateway());
    client.send("GET /tls HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.readResponse().substr(0, 12), c.status) << c.name;
    if (std::string(c.status).ends_with("502")) {
      EXPECT_NE(err.Text().find("http: proxy error: tls: failed to verify certificate: "),
                std::string::npos)
          << c.name;
    }
    rt_.run(gateway_->Shutdown(1s));
    gateway_.reset();
  }
}

TEST_F(ReverseProxyTLSTest, GatewayListensWithTLS) {
  startUpstream(echoHeaders);
  startGateway();
  // startGateway is used here for its client and proxy; its plain server is stopped and one that
  // speaks TLS takes its place in front of the same proxy.
  rt_.run(gateway_->Shutdown(1s));
  gateway_ = std::make_unique<Server>(
      rt_.ioc(), [this](ResponseWriter& w, Request& r) { return proxy_->Serve(w, r); });
  ASSERT_TRUE(gateway_->Listen("127.0.0.1:0"));
  ASSERT_TRUE(gateway_->UseTLS(testing::TLSFiles::path("server.pem"),
                               testing::TLSFiles::path("server.key")));
  gatewayServed_ = asio::co_spawn(rt_.ioc(), gateway_->Serve(), asio::use_future);

  // The gateway's own client is a fine TLS client for this.
  ClientOptions options;
  options.tls.roots = *SystemCertPool();
  ASSERT_TRUE(AppendCertsFromPEMFile(*options.tls.roots, testing::TLSFiles::path("ca.pem")));
  auto client = Client::New(rt_.ioc(), options);
  ASSERT_TRUE(client);
  // The coroutine reads its captures through the lambda, a temporary that lives until the end of
  // this statement. That is long enough, because run returns only with the coroutine's result.
  auto got = rt_.run([&]() -> asio::awaitable<std::string> {
    Request req;
    req.method = "GET";
    req.url = *boost::urls::parse_absolute_uri("https://" + gateway_->LocalAddress() + "/over-tls");
    auto resp = co_await (*client)->Do(req);
    // A failure becomes part of the returned text, so the comparison below fails and prints the
    // reason.
    if (!resp) co_return "error: " + resp.error().message();
    auto [body, ec] = co_await ReadAll(*resp->body);
    co_return body;
  }());
  EXPECT_EQ(got.substr(0, 14), "GET /over-tls\n") << got;
}

}  // namespace
}  // namespace tarvel::http
