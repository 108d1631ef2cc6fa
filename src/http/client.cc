#include "http/client.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"
#include "http/body_reader.h"
#include "http/conn_pool.h"
#include "http/dial.h"
#include "http/parser.h"
#include "http/proxy_env.h"
#include "http/read_head.h"
#include "http/request_writer.h"
#include "http/tls_client_asio.h"
#include "http/watchdog.h"
#include "http/write_all.h"

namespace tarvel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::uint32_t kResponseHeaderLimit = 10 << 20;

std::string describe(const error_code& ec) { return ec.message(); }

}  // namespace

struct Client::Impl {
  ClientOptions options;
  asio::ssl::context tls;
  std::shared_ptr<Watchdog> watchdog;
  std::shared_ptr<ConnPool> pool;

  Impl(asio::io_context& ioc, ClientOptions o, asio::ssl::context ctx)
      : options(std::move(o)),
        tls(std::move(ctx)),
        watchdog(Watchdog::New(ioc.get_executor(), Watchdog::TickFor(options.responseTimeout))),
        pool(std::make_shared<ConnPool>(ioc, options.idleTimeout, options.maxIdlePerHost)) {}
};

namespace {

// One request and its response on one connection, shared by the caller, the body writer and
// the response body.
struct Exchange {
  Exchange(std::shared_ptr<Client::Impl> client, std::unique_ptr<Conn> conn,
           const asio::any_io_executor& ex)
      : client(std::move(client)), conn(std::move(conn)), writerDone(ex) {}

  std::shared_ptr<Client::Impl> client;
  std::unique_ptr<Conn> conn;
  std::optional<ResponseParser> parser;
  bool keepAlive = true;
  bool writerRunning = false;
  bool bodySent = false;  // the whole request body went out
  bool responseArrived = false;
  error_code writerError;
  asio::steady_timer writerDone;

  awaitable<void> awaitWriter() {
    while (writerRunning) {
      writerDone.expires_at(std::chrono::steady_clock::time_point::max());
      error_code ignored;
      co_await writerDone.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
  }

  // Ends the use of the connection: back to the pool when both messages are complete.
  awaitable<void> release(bool responseComplete) {
    if (!conn) co_return;
    if (writerRunning) conn->stream.Close();  // the response ended before the upload
    co_await awaitWriter();
    finish(responseComplete);
  }

  // release() for when no body writer runs: nothing to wait for, so no coroutine per request.
  void finish(bool responseComplete) {
    if (!conn) return;
    conn->TallyBytes();
    // Bytes after the answer's end belong to no request: such a connection is not reused.
    if (responseComplete && keepAlive && bodySent && !writerError && conn->buf.size() == 0 &&
        conn->stream.socket().is_open()) {
      client->pool->Put(std::move(conn));
    } else {
      conn->stream.Close();
      conn.reset();
    }
  }
};

class ClientBody final : public Body {
 public:
  using Parser = ResponseParser;

  explicit ClientBody(std::shared_ptr<Exchange> ex)
      : ex_(std::move(ex)),
        reader_(ex_->conn->stream, ex_->conn->buf, *ex_->parser),
        watch_(ex_->conn->watch),
        timeout_(ex_->client->options.responseTimeout) {}
  ~ClientBody() override {
    if (ex_->conn) ex_->conn->stream.Close();
  }

  awaitable<ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return ReadResult{};
    if (done_) co_return ReadResult{0, End()};
    if (failed_) co_return ReadResult{0, failed_};
    // Only a wait for the upstream counts, not the time the caller takes between reads.
    watch_->ArmFor(timeout_);
    auto r = co_await reader_.Read(dst);
    watch_->Disarm();
    if (r.ec == asio::error::operation_aborted && watch_->Fired()) r.ec = asio::error::timed_out;
    if (IsEnd(r.ec)) {
      done_ = true;
      collectTrailer();
      if (ex_->writerRunning)
        co_await ex_->release(true);
      else
        ex_->finish(true);
    } else if (r.ec) {
      failed_ = r.ec;
      if (ex_->writerRunning)
        co_await ex_->release(false);
      else
        ex_->finish(false);
    }
    co_return r;
  }

  awaitable<error_code> Close() override {
    if (!done_) {
      done_ = true;
      if (ex_->writerRunning)
        co_await ex_->release(false);
      else
        ex_->finish(false);
    }
    co_return error_code{};
  }

  void SetTrailer(std::shared_ptr<Header> t) { trailer_ = std::move(t); }

 private:
  void collectTrailer() {
    if (trailer_ && reader_.ThroughParser()) *trailer_ = std::move(ex_->parser->trailer);
  }

  std::shared_ptr<Exchange> ex_;
  BodyReader<Parser> reader_;
  std::shared_ptr<Watch> watch_;
  std::chrono::milliseconds timeout_;
  bool done_ = false;
  error_code failed_;
  std::shared_ptr<Header> trailer_;
};

// The response as the caller gets it, its body still to be read from the connection.
// Outside the coroutine: its frame would keep the Response.
Response responseOf(const std::shared_ptr<Exchange>& exch, bool head) {
  exch->responseArrived = true;
  exch->keepAlive = exch->keepAlive && exch->parser->keep_alive();
  Response resp;
  resp.status = exch->parser->status;
  resp.reason = std::move(exch->parser->reason);
  resp.header = std::move(exch->parser->header);
  if (exch->parser->chunked()) {
    resp.contentLength = -1;
    resp.transferEncoding = {"chunked"};
    resp.trailer = std::make_shared<Header>();
  } else if (auto len = exch->parser->content_length()) {
    resp.contentLength = static_cast<std::int64_t>(*len);
  } else if (exch->parser->is_done()) {
    resp.contentLength = 0;
  }
  if (head && exch->parser->content_length()) {
    resp.contentLength = static_cast<std::int64_t>(*exch->parser->content_length());
  }
  if (exch->parser->is_done() && !exch->writerRunning) {
    exch->finish(true);
  } else {
    auto body = std::make_unique<ClientBody>(exch);
    body->SetTrailer(resp.trailer);
    resp.body = std::move(body);
  }
  return resp;
}

// Everything but the exchange itself, built outside the coroutines, whose frames would keep
// every temporary of it.
Result<Outgoing> prepare(const Client::Impl& impl, const asio::any_io_executor& ex,
                         const Request& req, std::string probed, bool hasBody) {
  const auto& url = req.url;
  const std::uint16_t port =
      url.has_port() ? url.port_number() : (url.scheme() == "https" ? 443 : 80);
  bool viaHTTPProxy = false;
  if (url.scheme() == "http") {
    auto p = ProxyFor(impl.options.proxy, "http", url.host_address(), port);
    viaHTTPProxy = p && *p;
  }
  Outgoing o{.key = PoolKey(ex, url, port),
             .head = {},  // written below
             .probed = std::move(probed),
             .hasBody = hasBody,
             .chunked = hasBody && req.contentLength <= 0,
             .expectContinue = hasBody && EqualFold(req.header.Get("Expect"), "100-continue")};
  if (auto err = WriteHead(o, req, viaHTTPProxy)) return *err;
  return o;
}

// The exchange on a kept or new connection, retried once on a kept connection that turns
// out to be closed. A coroutine of its own, so that neither frame outgrows Asio's frame cache.
awaitable<Result<Response>> roundTrip(std::shared_ptr<Client::Impl> impl, Request& req,
                                      const Outgoing& o) {
  auto ex = co_await asio::this_coro::executor;
  const auto& url = req.url;
  for (int attempt = 0;; ++attempt) {
    // A retry never takes another kept connection, which could be just as stale.
    auto conn = attempt == 0 ? impl->pool->Take(*o.key) : nullptr;
    if (!conn) {
      auto dialed = co_await Dial(url, impl->options, impl->tls, impl->watchdog);
      if (!dialed) co_return dialed.error();
      conn = std::move(*dialed);
    }
    conn->key = *o.key;
    const bool reused = conn->reused;
    auto exch = std::make_shared<Exchange>(impl, std::move(conn), ex);
    exch->keepAlive = !o.closeAfter;
    exch->bodySent = !o.hasBody;
    Stream& stream = exch->conn->stream;
    // From here until the answer's head, every byte the upstream takes or sends puts the limit
    // off; it ends the wait only when the upstream does nothing.
    const auto limit = impl->options.responseTimeout;
    Watch& watch = *exch->conn->watch;
    watch.ClearFired();
    watch.ArmFor(limit);

    error_code ec = co_await WriteAll(stream, asio::buffer(o.head));
    // A server that refuses a request head may answer and close before taking all of it:
    // its answer is then already waiting to be read, and is worth more than the write error.
    error_code headError;
    if (ec) {
      // A kept-alive connection the server had closed: nothing was taken from the body yet.
      if (reused && attempt == 0) {
        stream.Close();
        continue;
      }
      headError = ec;
      ec = {};
      exch->keepAlive = false;
      exch->bodySent = true;
    }

    auto startWriter = [&] {
      exch->writerRunning = true;
      asio::co_spawn(ex,
                     WriteAndClose(stream, *req.body, req.contentLength, o.chunked, o.probed,
                                   req.trailer, exch->conn->watch, limit),
                     [exch](std::exception_ptr e, error_code wec) {
                       exch->writerRunning = false;
                       exch->writerError = e ? error_code(asio::error::fault) : wec;
                       exch->bodySent = !exch->writerError;
                       // A body that broke off leaves the upstream waiting for the rest:
                       // end the exchange, unless its answer is already on the way.
                       if (exch->writerError && !exch->responseArrived && exch->conn) {
                         exch->conn->stream.Close();
                       }
                       exch->writerDone.cancel();
                     });
    };
    if (o.hasBody && !o.expectContinue && !headError) startWriter();

    // The response header; with Expect: 100-continue the body waits for the server's word.
    bool waitingForContinue = o.expectContinue && !headError;
    for (;;) {
      exch->parser.emplace();
      exch->parser->header_limit(kResponseHeaderLimit);
      exch->parser->body_limit(boost::none);
      if (req.method == "HEAD") exch->parser->skip(true);
      std::optional<Deadline> deadline;
      if (waitingForContinue || headError)
        deadline.emplace(ex, impl->options.expectContinueTimeout, stream.socket());
      // Room for a whole response head and a small body in one read.
      if (exch->conn->buf.capacity() < kHeadReadSize) exch->conn->buf.reserve(kHeadReadSize);
      ec = co_await ReadHead(stream, exch->conn->buf, *exch->parser, nullptr,
                             [&watch, limit](std::size_t) { watch.ArmFor(limit); });
      if (deadline) deadline->Disarm();
      if (waitingForContinue && deadline->Expired() && ec == asio::error::operation_aborted) {
        // The server said nothing: send the body anyway and keep waiting for the answer.
        waitingForContinue = false;
        startWriter();
        ec = {};
        continue;  // the parser keeps what it has read
      }
      if (ec) break;
      const int status = exch->parser->status;
      if (status == 100) {
        if (waitingForContinue) {
          waitingForContinue = false;
          startWriter();
        }
        continue;
      }
      if (status / 100 == 1 && status != 101) continue;  // other interim answers are dropped
      break;
    }
    if (ec) {
      const bool timedOut = ec == asio::error::operation_aborted && watch.Fired();
      const bool nothingSent = !exch->writerRunning && !o.hasBody;
      // A body writer still running fails only because the connection is closed here: the
      // read's error is the one to report.
      const bool writerFailedFirst = !exch->writerRunning && exch->writerError;
      exch->conn->stream.Close();
      co_await exch->awaitWriter();
      if (timedOut) {
        co_return MakeError("read response: no answer from the upstream within %ds",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count())
            .WithCode(asio::error::timed_out);
      }
      if (headError) co_return MakeError("write request: %v", describe(headError));
      if (reused && attempt == 0 && nothingSent && exch->conn->buf.size() == 0 &&
          (ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == bhttp::error::end_of_stream)) {
        continue;
      }
      if (writerFailedFirst && exch->writerError != asio::error::operation_aborted) {
        co_return MakeError("write request body: %v", describe(exch->writerError));
      }
      co_return MakeError(
          "read response: %v",
          describe(ec == bhttp::error::end_of_stream ? error_code(asio::error::eof) : ec));
    }
    // The answer's body has a limit of its own, per read.
    if (!exch->writerRunning) watch.Disarm();
    if (waitingForContinue) {
      // A final answer before the body was asked for: the body is never sent, so the
      // connection cannot carry another request.
      exch->keepAlive = false;
      exch->bodySent = true;
    }

    co_return responseOf(exch, req.method == "HEAD");
  }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(asio::io_context& ioc, ClientOptions options) {
  auto ctx = NewTLSClientContext(options.tls);
  if (!ctx) return ctx.error();
  auto impl = std::make_shared<Impl>(ioc, std::move(options), std::move(*ctx));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

std::size_t Client::IdleConnections() const { return impl_->pool->Idle(); }

awaitable<Result<Response>> Client::Do(Request& req) {
  const auto& url = req.url;
  if (url.scheme() != "http" && url.scheme() != "https") {
    co_return MakeError("unsupported protocol scheme %q", std::string(url.scheme()));
  }
  // A declared length of 0 with a body may still hold bytes: look before choosing.
  std::string probed;
  bool hasBody = req.body != nullptr && req.contentLength != 0;
  if (req.body && req.contentLength == 0) {
    char b;
    auto r = co_await req.body->Read(std::span<char>(&b, 1));
    if (r.n == 1) {
      probed.assign(1, b);
      hasBody = true;
    } else if (r.ec && !IsEnd(r.ec)) {
      co_return MakeError("http: reading request body: %v", describe(r.ec));
    }
  }
  auto out = prepare(*impl_, co_await asio::this_coro::executor, req, std::move(probed), hasBody);
  if (!out) co_return out.error();
  co_return co_await roundTrip(impl_, req, *out);
}

}  // namespace tarvel::http
