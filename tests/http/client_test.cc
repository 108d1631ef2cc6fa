#include "http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "http/conn_pool.h"
#include "http/server.h"
#include "http/upstream_failure.h"
#include "loopback.h"
#include "test_certs.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Runtime;
using namespace std::chrono_literals;

// A listener on loopback whose connections are served one after another by a blocking
// function of the test; stops with the object.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(tcp::socket&)> script)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        ++connections;
        timeval tv{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        script_(s);
        s.close(ec);
        ++finished;
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::atomic<int> connections{0};
  std::atomic<int> finished{0};  // connections the script is done with, closed

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits, a few seconds at most, until `done` holds; whether it does.
template <class F>
bool waitUntil(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// Reads until the marker has arrived, the peer closes or the receive limit passes; gives all
// that was read. Plain recv, since the receive time limit does not apply to Asio's reads.
std::string readUntil(tcp::socket& s, std::string_view marker) {
  std::string got;
  char buf[16384];
  while (got.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string readHead(tcp::socket& s) { return readUntil(s, "\r\n\r\n"); }

struct Got {
  std::string error;
  int status = 0;
  std::string body;
  boost::system::error_code code;  // of the exchange's failure, or of the body's
};

// One request through the client, its body read to the end.
asio::awaitable<Got> fetch(Client& client, std::string url, std::string method = "GET",
                           std::unique_ptr<Body> body = nullptr, std::int64_t length = 0,
                           Header header = {}) {
  Request req;
  req.method = method;
  req.url = *boost::urls::parse_absolute_uri(url);
  req.header = std::move(header);
  req.body = std::move(body);
  req.contentLength = length;
  auto resp = co_await client.Do(req);
  if (!resp) co_return Got{resp.error().message(), 0, {}, resp.error().code()};
  Got got{"", resp->status, {}, {}};
  if (resp->body) std::tie(got.body, got.code) = co_await ReadAll(*resp->body);
  co_return got;
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client(ClientOptions o = {}) {
    auto c = Client::New(rt_.ioc(), std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  Runtime rt_;
};

TEST_F(ClientTest, ConnectionsClosedOrIdleTooLongAreNotReused) {
  ScriptedServer upstream([](tcp::socket& s) {
    for (int i = 0; i < 2; ++i) {
      const std::string head = readHead(s);
      if (head.empty()) return;
      const bool closeSoon = head.find("GET /then-close") != std::string::npos;
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
      if (closeSoon) return;  // closes without saying so in the answer
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  ClientOptions options;
  options.idleTimeout = 300ms;
  auto c = client(options);

  EXPECT_EQ(rt_.run(fetch(*c, base + "/then-close")).body, "ok");
  ASSERT_TRUE(waitUntil([&] { return upstream.finished == 1; }));
  EXPECT_EQ(rt_.run(fetch(*c, base + "/a")).body, "ok");  // found closed: dials anew
  EXPECT_EQ(rt_.run(fetch(*c, base + "/b")).body, "ok");  // reuses
  EXPECT_EQ(upstream.connections.load(), 2);
  ASSERT_TRUE(waitUntil([&] { return c->IdleConnections() == 0; }));  // idle too long
  EXPECT_EQ(rt_.run(fetch(*c, base + "/c")).body, "ok");              // dials anew
  EXPECT_EQ(upstream.connections.load(), 3);
}

TEST_F(ClientTest, KeptConnectionsAreClosedWhenIdleTooLongOrClosedByThePeer) {
  // No further request comes to look at them: the client must close them on its own.
  std::atomic<int> closedByClient{0};
  ScriptedServer upstream([&](tcp::socket& s) {
    const std::string head = readHead(s);
    if (head.empty()) return;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
    if (head.find("GET /then-close") != std::string::npos) return;
    // Waits (at most the 5 s receive limit) for the client to hang up.
    if (readHead(s).empty()) ++closedByClient;
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  ClientOptions options;
  options.idleTimeout = 300ms;
  auto c = client(options);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_.run(fetch(*c, base + "/keep")).body, "ok");
  EXPECT_EQ(c->IdleConnections(), 1u);
  EXPECT_TRUE(waitUntil([&] { return closedByClient == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(c->IdleConnections(), 0u);

  EXPECT_EQ(rt_.run(fetch(*c, base + "/then-close")).body, "ok");
  EXPECT_TRUE(waitUntil([&] { return c->IdleConnections() == 0; }));
  EXPECT_EQ(upstream.connections.load(), 2);
}

// An upload that trickles in: one byte every 20 ms, never all of it.
class TricklingBody final : public Body {
 public:
  asio::awaitable<ReadResult> Read(std::span<char> dst) override {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    dst[0] = 'x';
    co_return ReadResult{1, {}};
  }
  asio::awaitable<error_code> Close() override { co_return error_code{}; }
};

// However the upstream oversteps an answer's framing, the surplus never becomes the answer to
// a later request: such a connection is not reused.
TEST_F(ClientTest, AnswersNeverCrossBetweenRequests) {
  struct Case {
    const char* name;
    const char* method;
    std::string answer;  // to the first request
    std::string later;   // sent once the client is done with it, while the connection is idle
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nINJECTED";
  const Case cases[] = {
      {"more than the declared length", "GET", ok + "INJECTED", ""},
      {"a whole answer more", "GET", ok + forged, ""},
      {"a body after a HEAD answer", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       ""},
      {"a last chunk after a HEAD answer", "HEAD",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"an answer to nothing, later", "GET", ok, forged},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> firstDone{false}, laterSent{false};
    ScriptedServer upstream([&](tcp::socket& s) {
      for (;;) {
        const std::string head = readHead(s);
        if (head.empty()) return;
        if (head.find(" /second ") != std::string::npos) {
          asio::write(
              s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")));
          continue;
        }
        asio::write(s, asio::buffer(tc.answer));
        if (tc.later.empty()) continue;
        waitUntil([&] { return firstDone.load(); });
        asio::write(s, asio::buffer(tc.later));
        laterSent = true;
      }
    });
    auto c = client();
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
    EXPECT_EQ(rt_.run(fetch(*c, base + "/first", tc.method)).status, 200);
    firstDone = true;
    if (!tc.later.empty()) {
      ASSERT_TRUE(waitUntil([&] { return laterSent.load(); }));
    }
    const auto second = rt_.run(fetch(*c, base + "/second"));
    EXPECT_EQ(second.status, 200) << second.error;
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(upstream.connections.load(), 2);
  }
}

TEST_F(ClientTest, SilentUpstreamTimesOut) {
  // Silent before the answer's head, and in the middle of its body.
  ScriptedServer upstream([](tcp::socket& s) {
    const std::string head = readHead(s);
    if (head.find("GET /mid-body") != std::string::npos) {
      asio::write(s,
                  asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")));
    }
    readHead(s);  // until the client hangs up, at most 5 s
  });
  ClientOptions options;
  options.responseTimeout = 300ms;
  auto c = client(options);
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  const auto t0 = std::chrono::steady_clock::now();
  const auto silent = rt_.run(fetch(*c, base + "/silent"));
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.code, asio::error::timed_out) << silent.error;
  const auto midBody = rt_.run(fetch(*c, base + "/mid-body"));
  EXPECT_EQ(midBody.status, 200);
  EXPECT_EQ(midBody.body, "half");
  EXPECT_EQ(midBody.code, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(c->IdleConnections(), 0u);
}

TEST_F(ClientTest, SlowUploadToAnUpstreamThatTakesItIsNotCut) {
  // The upstream answers only after the whole body; each byte it takes puts the limit off.
  ScriptedServer upstream([](tcp::socket& s) {
    const std::string all = readUntil(s, "\r\n\r\nxxxxxxxxxxxxxxxxxxxx");
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
  });
  ClientOptions options;
  options.responseTimeout = 150ms;
  auto c = client(options);
  // 20 bytes at 20 ms each: 400 ms in all, more than the limit.
  auto got = rt_.run(fetch(*c, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/o", "PUT",
                           std::make_unique<TricklingBody>(), 20));
  EXPECT_EQ(got.status, 200) << got.error;
  EXPECT_EQ(got.body, "ok");
}

TEST_F(ClientTest, DeclaredLengthZeroWithBodyGoesChunked) {
  std::string seen;
  ScriptedServer upstream([&](tcp::socket& s) {
    seen = readUntil(s, "0\r\n\r\n");
    asio::write(s, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
  });
  auto c = client();
  auto got = rt_.run(fetch(*c, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/o", "PUT",
                           std::make_unique<StringBody>("hello"), 0));
  EXPECT_EQ(got.status, 204) << got.error;
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\n\r\n1\r\nh\r\n4\r\nello\r\n0\r\n\r\n"), std::string::npos) << seen;
}

// Lends its text in loans of up to three parts of `part` bytes; reads give the same bytes.
class LendingBody final : public Body {
 public:
  LendingBody(std::string text, std::size_t part) : text_(std::move(text)), part_(part) {}
  asio::awaitable<ReadResult> Read(std::span<char> dst) override {
    const std::size_t n = std::min(dst.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, dst.data());
    pos_ += n;
    co_return ReadResult{n, n == 0 && !dst.empty() ? End() : error_code{}};
  }
  asio::awaitable<std::optional<Lent>> Lend() override {
    Lent lent;
    while (lent.count < Lent::kMaxParts && pos_ < text_.size()) {
      const std::size_t n = std::min(part_, text_.size() - pos_);
      lent.parts[lent.count++] = std::span<const char>(text_.data() + pos_, n);
      pos_ += n;
    }
    if (lent.count == 0) lent.ec = End();
    co_return lent;
  }
  asio::awaitable<error_code> Close() override { co_return error_code{}; }

 private:
  std::string text_;
  std::size_t part_;
  std::size_t pos_ = 0;
};

// A body that lends its parts goes out as a reader's would: the declared length exactly (what
// lies beyond it is not sent), or each loan as one chunk.
TEST_F(ClientTest, LentBodiesGoOutAsDeclared) {
  struct Case {
    std::int64_t length;
    std::string want;  // after the head
  };
  const Case cases[] = {
      {26, "abcdefghijklmnopqrstuvwxyz"},
      {11, "abcdefghijk"},
      // The first byte is read to tell whether a body comes; loans follow, 3 parts of 4 each.
      {0, "1\r\na\r\nc\r\nbcdefghijklm\r\nc\r\nnopqrstuvwxy\r\n1\r\nz\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string seen;
    ScriptedServer upstream([&](tcp::socket& s) {
      seen = readUntil(s, c.length > 0 ? c.want : "0\r\n\r\n");
      asio::write(s, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
    });
    auto cli = client();
    auto got =
        rt_.run(fetch(*cli, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/o", "PUT",
                      std::make_unique<LendingBody>("abcdefghijklmnopqrstuvwxyz", 4), c.length));
    EXPECT_EQ(got.status, 204) << c.length << " " << got.error;
    const auto head = seen.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << seen;
    EXPECT_EQ(seen.substr(head + 4), c.want) << c.length;
  }
}

TEST_F(ClientTest, SilentUpstreamGetsTheBodyAfterTheExpectWait) {
  ScriptedServer upstream([](tcp::socket& s) {
    // Never says 100 Continue; the body follows the head once the client stops waiting.
    const std::string all = readUntil(s, "\r\n\r\ndata");
    const std::string got = all.substr(all.find("\r\n\r\n") + 4);
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n" + got));
  });
  ClientOptions options;
  options.expectContinueTimeout = 200ms;
  auto c = client(options);
  Header h;
  h.Set("Expect", "100-continue");
  auto got = rt_.run(fetch(*c, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/o", "PUT",
                           std::make_unique<StringBody>("data"), 4, h));
  EXPECT_EQ(got.body, "data") << got.error;
}

TEST_F(ClientTest, UpstreamResetMidUploadIsReportedAsSuch) {
  // The read of the answer sees the reset first; the body writer then fails on the connection
  // closed because of it, which is no news.
  ScriptedServer upstream([](tcp::socket& s) {
    readHead(s);
    std::this_thread::sleep_for(50ms);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto got = rt_.run(fetch(*c, "http://127.0.0.1:" + std::to_string(upstream.port()) + "/o",
                             "PUT", std::make_unique<TricklingBody>(), 1000));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error.find("Bad file descriptor"), std::string::npos) << got.error;
    EXPECT_TRUE(got.error.find("Connection reset by peer") != std::string::npos ||
                got.error.find("Broken pipe") != std::string::npos)
        << got.error;
  }
}

TEST_F(ClientTest, RefusesFieldsThatWouldSplitTheRequest) {
  ScriptedServer upstream([](tcp::socket& s) { readHead(s); });
  auto c = client();
  const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/";
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"X-A", "v\r\nX-Injected: 1", "invalid value of header field \"X-A\""},
      {"X-B", "v\nGET /", "invalid value of header field \"X-B\""},
      {"X Bad", "v", "invalid header field name \"X Bad\""},
  };
  for (const auto& f : cases) {
    Header h;
    h.Add(f.name, f.value);
    auto got = rt_.run(fetch(*c, url, "GET", nullptr, 0, h));
    EXPECT_EQ(got.error, f.want);
  }
  EXPECT_EQ(upstream.connections.load(), 0);
}

TEST_F(ClientTest, TLSHandshakeIsTimeLimited) {
  ScriptedServer silent([](tcp::socket& s) { readHead(s); });  // TCP only, never TLS
  ClientOptions options;
  options.tlsHandshakeTimeout = 200ms;
  auto c = client(options);
  auto got = rt_.run(fetch(*c, "https://127.0.0.1:" + std::to_string(silent.port()) + "/"));
  EXPECT_EQ(got.error,
            "TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " timed out");
}

TEST_F(ClientTest, ProxiesFromConfiguration) {
  // A forward proxy for http: answers absolute-form requests itself.
  ScriptedServer httpProxy([](tcp::socket& s) {
    const std::string head = readHead(s);
    const std::string line = head.substr(0, head.find("\r\n"));
    asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " +
                                std::to_string(line.size()) + "\r\n\r\n" + line));
  });
  // A tunnel for https, to a TLS upstream on loopback whatever name was asked for.
  Runtime upstreamRt;
  testing::TLSFiles::SetUpTestSuite();
  Server tlsUpstream(upstreamRt.ioc(), [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string text = "tls " + r.host + std::string(r.url.encoded_target());
    co_await w.WriteHeader(200, static_cast<std::int64_t>(text.size()));
    co_await w.Write(text);
  });
  ASSERT_TRUE(tlsUpstream.Listen("127.0.0.1:0"));
  ASSERT_TRUE(tlsUpstream.UseTLS(testing::TLSFiles::path("server.pem"),
                                 testing::TLSFiles::path("server.key")));
  asio::co_spawn(upstreamRt.ioc(), tlsUpstream.Serve(), asio::detached);
  const auto tlsAddress = tlsUpstream.LocalAddress();
  std::string connectLine;
  ScriptedServer tunnel([&](tcp::socket& s) {
    const std::string head = readHead(s);
    connectLine = head.substr(0, head.find("\r\n"));
    tcp::socket up(s.get_executor());
    up.connect(
        {asio::ip::make_address("127.0.0.1"),
         static_cast<unsigned short>(std::stoi(tlsAddress.substr(tlsAddress.rfind(':') + 1)))});
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    std::thread back([&] {
      char buf[16384];
      boost::system::error_code ec;
      for (std::size_t n; (n = up.read_some(asio::buffer(buf), ec)) > 0 && !ec;) {
        asio::write(s, asio::buffer(buf, n), ec);
      }
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
    char buf[16384];
    boost::system::error_code ec;
    for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 && !ec;) {
      asio::write(up, asio::buffer(buf, n), ec);
    }
    up.shutdown(tcp::socket::shutdown_both, ec);
    back.join();
  });

  ClientOptions options;
  options.proxy.httpProxy = "127.0.0.1:" + std::to_string(httpProxy.port());
  options.proxy.httpsProxy = "http://127.0.0.1:" + std::to_string(tunnel.port());
  options.tls.insecureSkipVerify = true;  // the certificate names loopback, not the test's name
  auto c = client(options);

  auto viaProxy = rt_.run(fetch(*c, "http://upstream.test:8080/b/k?x=1"));
  EXPECT_EQ(viaProxy.body, "GET http://upstream.test:8080/b/k?x=1 HTTP/1.1") << viaProxy.error;
  auto viaTunnel = rt_.run(fetch(*c, "https://upstream.test:9443/b/k"));
  EXPECT_EQ(viaTunnel.body, "tls upstream.test:9443/b/k") << viaTunnel.error;
  EXPECT_EQ(connectLine, "CONNECT upstream.test:9443 HTTP/1.1");

  upstreamRt.run(tlsUpstream.Shutdown(1s));
  testing::TLSFiles::TearDownTestSuite();
}

}  // namespace
}  // namespace tarvel::http

namespace tarvel::http {
namespace {

// What the metrics count a failed exchange as: the step that failed.
TEST_F(ClientTest, FailuresSayWhichStepFailed) {
  std::uint16_t closedPort = 0;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  ScriptedServer plainText([](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")));
  });
  ScriptedServer resetting([](tcp::socket& s) {
    readHead(s);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  ScriptedServer silent([](tcp::socket& s) {
    readHead(s);
    readHead(s);  // until the client hangs up
  });
  ClientOptions options;
  options.responseTimeout = 200ms;
  auto c = client(options);
  const auto at = [](const char* scheme, std::uint16_t port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
  };
  const struct {
    std::string url;
    metrics::UpstreamFailure want;
  } cases[] = {
      {at("http", closedPort), metrics::UpstreamFailure::kConnect},
      {at("https", plainText.port()), metrics::UpstreamFailure::kTLS},
      {at("http", resetting.port()), metrics::UpstreamFailure::kReset},
      {at("http", silent.port()), metrics::UpstreamFailure::kTimeout},
  };
  for (const auto& tc : cases) {
    const auto got = rt_.run(fetch(*c, tc.url));
    ASSERT_EQ(got.status, 0) << tc.url;
    EXPECT_EQ(FailureKind(Error::FromText(got.error).WithCode(got.code)), tc.want)
        << tc.url << ": " << got.error;
  }
}

// Keys are remembered per thread: one asked for after another upstream's, as the gateway's
// credential source may ask between two requests to the store, must still be its own.
TEST(PoolKey, OnePerLoopSchemeHostAndPort) {
  asio::io_context a, b;
  const auto key = [](asio::io_context& ioc, const char* url, std::uint16_t port) {
    return *PoolKey(ioc.get_executor(), boost::urls::url(*boost::urls::parse_uri(url)), port);
  };
  const std::string first = key(a, "http://s3.local/b/k", 80);
  EXPECT_EQ(key(a, "http://s3.local/other?x=1", 80), first);
  // Each differs from the key asked for just before it in one thing only.
  const struct {
    asio::io_context& loop;
    const char* url;
    std::uint16_t port;
  } others[] = {{a, "https://s3.local/b/k", 80},
                {a, "http://sts.local/b/k", 80},
                {a, "http://s3.local/b/k", 81},
                {b, "http://s3.local/b/k", 80}};
  std::set<std::string> keys = {first};
  for (const auto& o : others) {
    keys.insert(key(o.loop, o.url, o.port));
    EXPECT_EQ(key(a, "http://s3.local/b/k", 80), first) << o.url;
  }
  EXPECT_EQ(keys.size(), 5u);
}

}  // namespace
}  // namespace tarvel::http
