// A gateway (http::Server + Proxy) in front of an upstream that records what it gets, for tests
// that send raw requests to the gateway.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>

#include "creds/static.h"
#include "http/loopback.h"
#include "http/server.h"
#include "proxy/proxy.h"
#include "proxy/sha256_hasher.h"
#include "signer/chunked_decoder.h"
#include "signer/request_signature_streaming.h"
#include "ssec/key.h"

namespace tarvel::proxy::testing {

namespace asio = boost::asio;
using http::testing::RawClient;
using http::testing::Runtime;
using namespace std::chrono_literals;

inline constexpr std::string_view kCrc = "x-amz-checksum-crc32";
// The same value is sent whatever the payload is, so a test that finds it upstream shows that the
// trailer was carried through, not that a checksum was computed.
inline constexpr std::string_view kCrcValue = "DUoRhQ==";

// What the upstream got for one request.
struct Seen {
  std::string method, target;
  http::Header header;
  std::int64_t contentLength = 0;
  std::string body;
  // Set when reading the body ended in an error; body then holds whatever the read returned along
  // with it.
  bool bodyFailed = false;
  std::string host;
};

// Takes the text between "SignedHeaders=", which is 14 characters long, and the next comma:
// "SignedHeaders=host;x-amz-date, Signature=ab" gives "host;x-amz-date". Without an Authorization
// header or that part the result is empty.
inline std::string signedHeaders(const Seen& s) {
  const auto auth = s.header.Get("Authorization");
  const auto at = auth.find("SignedHeaders=");
  if (at == std::string_view::npos) return "";
  const auto rest = auth.substr(at + 14);
  return std::string(rest.substr(0, rest.find(',')));
}

// Both sides are wrapped in semicolons so that just whole entries match: "date" is not found in
// "host;x-amz-date". The comparison is case-sensitive, so names must be given in lower case, as
// the signed list has them.
inline bool listHas(const std::string& list, std::string_view name) {
  return (";" + list + ";").find(";" + std::string(name) + ";") != std::string::npos;
}

inline std::shared_ptr<creds::Creds> staticCreds() {
  auto c = creds::NewStaticCreds("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "");
  return std::shared_ptr<creds::Creds>(std::move(c.value()));
}

// "HTTP/1.1 200" is 12 characters with the code at offset 9. A shorter answer, such as that of a
// closed connection, gives "" and fails the comparison with any status.
inline std::string statusOf(const std::string& response) {
  return response.size() < 12 ? "" : response.substr(9, 3);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_unique<http::Server>(
        rt_.ioc(), [this](http::ResponseWriter& w, http::Request& r) { return record(w, r); });
    ASSERT_TRUE(upstream_->Listen("127.0.0.1:0"));
    upstreamServed_ = asio::co_spawn(rt_.ioc(), upstream_->Serve(), asio::use_future);
    auto client = http::Client::New(rt_.ioc(), {});
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  // The gateway goes first, since requests still running in it may be waiting for the upstream.
  void TearDown() override {
    stopGateway();
    rt_.run(upstream_->Shutdown(2s));
  }

  void startGateway(std::shared_ptr<creds::Creds> c, std::shared_ptr<ssec::Key> key = nullptr,
                    std::string endpoint = "") {
    // The running gateway's handler uses proxy_ on each request, so it has to be shut down before
    // proxy_ is replaced below. This also lets a test call startGateway once per table row.
    stopGateway();
    if (endpoint.empty()) endpoint = "http://" + upstream_->LocalAddress();
    auto p = NewProxy(endpoint, std::move(c), std::move(key));
    ASSERT_TRUE(p) << p.error().message();
    proxy_ = std::move(*p);
    // Region and client are set before the gateway listens, so no request meets a half-configured
    // proxy.
    proxy_->Region = "us-east-1";
    proxy_->SetClient(client_);
    gateway_ = std::make_unique<http::Server>(
        rt_.ioc(),
        [this](http::ResponseWriter& w, http::Request& r) { return proxy_->Handle(w, r); });
    ASSERT_TRUE(gateway_->Listen("127.0.0.1:0"));
    gatewayServed_ = asio::co_spawn(rt_.ioc(), gateway_->Serve(), asio::use_future);
  }
  void startGateway() { startGateway(staticCreds()); }

  void stopGateway() {
    // Allows up to two seconds for the shutdown. The null check and the reset make it harmless to
    // call before a first start or twice in a row, as TearDown and startGateway may do.
    if (gateway_) rt_.run(gateway_->Shutdown(2s));
    gateway_.reset();
  }

  std::string roundTrip(const std::string& raw) {
    RawClient c(gateway_->LocalAddress());
    c.trySend(raw);
    return c.readResponse();
  }

  // Sends raw bytes and ends the sending side, then reads the first answer and waits for the
  // gateway to close: by then every exchange it completed for these bytes has been recorded.
  std::string sendAll(const std::string& raw) {
    RawClient c(gateway_->LocalAddress());
    c.trySend(raw);
    boost::system::error_code ignored;
    // The overload with an error code does not throw when the gateway has already closed the
    // connection; the answer may still be there to read.
    c.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    std::string answer = c.readResponse();
    c.closedByPeer();
    return answer;
  }

  // What the upstream got so far, cleared; waits up to `wait` for at least one request.
  std::vector<Seen> take(std::chrono::milliseconds wait = 0ms) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // With the default wait of zero this looks once and may return an empty list. It returns
        // at the first sight of a request, so a second one still under way is left for the next
        // call.
        if (!seen_.empty() || std::chrono::steady_clock::now() >= until) {
          return std::exchange(seen_, {});
        }
      }
      // Sleeps outside the lock; otherwise record() could not add the request being waited for.
      std::this_thread::sleep_for(10ms);
    }
  }

  std::pair<std::string, http::error_code> decode(const std::string& body,
                                                  signer::AwsChunkedMode mode,
                                                  std::vector<std::string> names = {},
                                                  std::shared_ptr<http::Header> trailer = {}) {
    signer::ChunkedDecoder d(std::make_unique<http::StringBody>(body), mode, std::move(names),
                             std::move(trailer));
    // run() hands back the finished result, so the decoder on this stack frame outlives the read.
    return rt_.run(http::ReadAll(d));
  }

  // The payload framed and signed by a client with keys of its own; the header lines the
  // client would send with it.
  std::pair<std::string, std::string> clientFramed(const std::string& payload, bool trailer) {
    http::Request req;
    req.method = "PUT";
    req.url = *boost::urls::parse_uri("http://client.invalid/bucket/key");
    req.host = "client.invalid";
    req.contentLength = static_cast<std::int64_t>(payload.size());
    req.body = std::make_unique<http::StringBody>(payload);
    if (trailer) {
      req.trailer = std::make_shared<http::Header>();
      req.trailer->Set(kCrc, kCrcValue);
    }
    // Key, secret and region all differ from the gateway's own (us-east-1), so a client signature
    // passed on unchanged would be noticed upstream.
    const signer::SigningConfig cfg{.accessKeyID = "CLIENTKEY",
                                    .secretAccessKey = "client-secret",
                                    .region = "eu-west-1",
                                    .time = signer::Clock::now(),
                                    .trailer = req.trailer};
    // Signing puts the framing in place of req.body, which is why the read below yields chunks
    // with their signatures and not the bare payload.
    signer::StreamingSignV4(req, cfg, static_cast<std::int64_t>(payload.size()), newSHA256Hasher());
    auto [framed, ec] = rt_.run(http::ReadAll(*req.body));
    EXPECT_FALSE(ec) << ec.message();
    std::string lines;
    // Each line ends in CRLF, the form in which put() in proxy_test.cc expects its extra headers.
    for (const auto& f : req.header.Fields()) lines.append(f.name).append(": ").append(f.value).append("\r\n");
    return {framed, lines};
  }

  Runtime rt_;
  std::shared_ptr<http::Client> client_;
  std::unique_ptr<http::Server> upstream_, gateway_;
  std::future<boost::system::error_code> upstreamServed_, gatewayServed_;
  std::unique_ptr<Proxy> proxy_;

 private:
  asio::awaitable<void> record(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, std::string(r.url.encoded_target()), r.header, r.contentLength, "", false,
           r.host};
    if (r.body) {
      auto [data, ec] = co_await http::ReadAll(*r.body);
      s.body = std::move(data);
      s.bodyFailed = static_cast<bool>(ec);
    }
    {
      // The entry is stored after the body has been read and before the answer goes out: a client
      // that has its 200 is sure to find a complete entry with take(). The lock ends before the
      // next co_await, so it is not held while the coroutine is suspended.
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(s));
    }
    co_await w.WriteHeader(200, 2);
    co_await w.Write(std::string_view("ok"));
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace tarvel::proxy::testing
