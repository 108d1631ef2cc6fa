#include "http/server_conn.h"

#include <array>
#include <exception>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/error.h"
#include "http/body_reader.h"
#include "http/framing.h"
#include "http/parser.h"
#include "http/read_head.h"
#include "http/server_response_writer.h"
#include "http/std_log.h"
#include "http/write_all.h"
#include "metrics/events.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;

// A read buffer larger than this is given back once the head is parsed.
constexpr std::size_t kLargeBuffer = 64 << 10;
// A body the handler left unread is drained up to this much to keep the connection.
constexpr std::size_t kDrainLimit = 256 << 10;

using Parser = RequestParser;

class ServerBody final : public Body {
 public:
  ServerBody(Stream& stream, boost::beast::flat_buffer& buf, Parser& parser, bool expectContinue,
             std::shared_ptr<Header> trailer, Watch& watch, std::chrono::milliseconds timeout)
      : stream_(stream),
        parser_(parser),
        reader_(stream, buf, parser),
        expectContinue_(expectContinue),
        trailer_(std::move(trailer)),
        watch_(watch),
        timeout_(timeout) {}

  awaitable<ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return ReadResult{};
    if (reader_.Done()) co_return ReadResult{0, End()};
    if (failed_) co_return ReadResult{0, failed_};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const error_code ec = co_await WriteAll(stream_, asio::buffer(kContinue));
      if (ec) co_return ReadResult{0, failed_ = ec};
    }
    // Only a wait for the client counts: not the time the handler takes between reads.
    watch_.ArmFor(timeout_);
    auto r = co_await reader_.Read(dst);
    watch_.Disarm();
    if (r.ec == asio::error::operation_aborted && watch_.Fired()) {
      r.ec = asio::error::timed_out;
      timedOut_ = true;
    }
    if (IsEnd(r.ec)) {
      collectTrailer();
    } else if (r.ec) {
      failed_ = r.ec;
    }
    co_return r;
  }

  awaitable<error_code> Close() override { co_return error_code{}; }

  bool Done() const { return reader_.Done(); }
  // The client was asked to wait for "100 Continue" and never got it: it sends no body.
  bool BodyWithheld() const { return expectContinue_ && !continueSent_; }
  bool Failed() const { return static_cast<bool>(failed_); }
  bool TimedOut() const { return timedOut_; }

 private:
  void collectTrailer() {
    if (trailer_ && reader_.ThroughParser()) *trailer_ = std::move(parser_.trailer);
  }

  Stream& stream_;
  Parser& parser_;
  BodyReader<Parser> reader_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::shared_ptr<Header> trailer_;  // filled when the body ends
  Watch& watch_;
  std::chrono::milliseconds timeout_;
  error_code failed_;
  bool timedOut_ = false;
};

// What the handler holds: the server keeps the body itself, to skip what the handler left
// unread once it has returned.
class BodyRef final : public Body {
 public:
  explicit BodyRef(Body& body) : body_(body) {}
  awaitable<ReadResult> Read(std::span<char> dst) override { return body_.Read(dst); }
  awaitable<error_code> Close() override { return body_.Close(); }

 private:
  Body& body_;
};

// Closes after a response while the client may still be sending: stop writing, then read
// and drop for a moment, so that unread bytes do not make the kernel reset the connection
// before the client has read the response.
awaitable<void> lingerClose(Stream& stream, std::chrono::milliseconds limit) {
  error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  // The timer's handler may already be queued when the reads end: cancel() cannot stop it
  // then, and it must not touch the stream, which is gone by the time it runs.
  auto done = std::make_shared<bool>(false);
  timer->async_wait([timer, done, &stream](error_code e) {
    if (!e && !*done) stream.socket().cancel();
  });
  std::array<char, 16384> sink;
  while (!ec) {
    co_await stream.socket().async_read_some(asio::buffer(sink),
                                             asio::redirect_error(use_awaitable, ec));
  }
  *done = true;
  timer->cancel();
}

// An answer the server gives on its own before any handler runs; the connection then closes,
// lingering: the rest of the request may still be arriving.
awaitable<void> replyAndClose(Stream& stream, std::chrono::milliseconds linger,
                              bhttp::status status, std::string_view reason = {}) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
               std::string(bhttp::obsolete_reason(status));
  if (!reason.empty()) res.body().append(": ").append(reason);
  res.prepare_payload();
  error_code ec;
  co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  if (!ec) co_await lingerClose(stream, linger);
}

// What a parsed head keeps in memory, near enough.
std::size_t headBytes(const Parser& parser) {
  return parser.method.size() + parser.target.size() + parser.host.size() +
         parser.header.Footprint();
}

std::string remoteAddress(Stream& stream) {
  error_code ec;
  auto ep = stream.socket().remote_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Builds the handler's view of a request whose header has been read.
Result<Request> makeRequest(Parser& parser, std::string remoteAddr) {
  Request req;
  req.method = std::move(parser.method);
  req.requestURI = std::move(parser.target);
  if (req.requestURI == "*") {
    req.url.set_path("*");
  } else if (!req.requestURI.empty() && req.requestURI[0] == '/') {
    auto u = boost::urls::parse_origin_form(req.requestURI);
    if (!u) return MakeError("malformed request target %q", req.requestURI);
    req.url = *u;
  } else {
    auto u = boost::urls::parse_absolute_uri(req.requestURI);
    if (!u) return MakeError("malformed request target %q", req.requestURI);
    req.url = *u;
  }
  req.header = std::move(parser.header);
  req.host = std::move(parser.host);
  if (req.host.empty() && req.url.has_authority())
    req.host = std::string(req.url.encoded_host_and_port());
  if (parser.chunked()) {
    req.contentLength = -1;
    req.transferEncoding = {"chunked"};
    req.trailer = std::make_shared<Header>();
  } else if (auto len = parser.content_length()) {
    req.contentLength = static_cast<std::int64_t>(*len);
  }
  if (req.trailer) {
    for (auto v : req.header.Values("Trailer")) {
      ForEachListItem(v, [&](std::string_view name) { req.trailer->Add(name, ""); });
    }
  }
  req.remoteAddr = std::move(remoteAddr);
  return req;
}

// Counts a connection's requests and hands on their records. A request's bytes are what the
// stream moved from the end of the previous request to the end of its own: the head, the body
// (read or drained) and the answer.
class RequestTally {
 public:
  RequestTally(Stream& stream, const boost::beast::flat_buffer& buf, const ServerOptions& opt,
               const std::string& remote)
      : stream_(stream),
        buf_(buf),
        opt_(opt),
        remote_(remote),
        counting_(opt.metrics && metrics::Counting()),
        measuring_(counting_ || opt.onAnswered) {
    if (counting_) metrics::Move(metrics::Level::kClientConnections, 1);
  }
  ~RequestTally() {
    if (inFlight_) End("", 0);
    if (counting_) metrics::Move(metrics::Level::kClientConnections, -1);
  }
  RequestTally(const RequestTally&) = delete;
  RequestTally& operator=(const RequestTally&) = delete;

  // The record the handler may add to; null when nobody keeps records.
  RequestRecord* Record() { return opt_.onAnswered ? &record_ : nullptr; }

  // A request head has arrived (or failed to, once begun: no method or target then).
  void Begin(std::string_view method = {}, std::string_view target = {}) {
    inFlight_ = true;
    if (!measuring_) return;
    start_ = std::chrono::steady_clock::now();
    if (counting_) metrics::Move(metrics::Level::kRequestsInFlight, 1);
    if (opt_.onAnswered) {
      record_.time = std::chrono::system_clock::now();
      record_.remoteAddr = remote_;
      record_.method = method;
      record_.target = target;
    }
  }

  // The server's own answer before any handler ran, with its reason.
  void Refused(metrics::Refusal why, std::string_view reason) {
    if (counting_) metrics::CountRefusal(why);
    if (opt_.onAnswered) record_.reason = reason;
  }

  // The answer has gone (status 0: none was sent).
  void End(std::string_view method, int status) {
    if (!inFlight_) return;
    inFlight_ = false;
    if (!measuring_) return;
    const std::uint64_t consumed = stream_.BytesRead() - buf_.size();
    const std::uint64_t in = consumed - consumed_;
    const std::uint64_t out = stream_.BytesWritten() - written_;
    consumed_ = consumed;
    written_ = stream_.BytesWritten();
    const auto duration = std::chrono::steady_clock::now() - start_;
    if (counting_) {
      metrics::Move(metrics::Level::kRequestsInFlight, -1);
      metrics::Add(metrics::Count::kClientBytesIn, in);
      metrics::Add(metrics::Count::kClientBytesOut, out);
      metrics::CountRequest(method, status, duration);
    }
    if (opt_.onAnswered) {
      record_.status = status;
      record_.bytesIn = in;
      record_.bytesOut = out;
      record_.duration = duration;
      opt_.onAnswered(record_);
      record_ = RequestRecord{};
    }
  }

 private:
  Stream& stream_;
  const boost::beast::flat_buffer& buf_;
  const ServerOptions& opt_;
  const std::string& remote_;
  RequestRecord record_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t consumed_ = 0;
  std::uint64_t written_ = 0;
  const bool counting_;   // into the installed metrics
  const bool measuring_;  // for the metrics or the records
  bool inFlight_ = false;
};

}  // namespace

awaitable<void> ServeConnection(std::shared_ptr<ConnState> state, Stream stream,
                                const ConnEnv& env) {
  const ServerOptions& opt = env.options;
  Watch& watch = *state->watch;
  state->stream = &stream;
  watch.Attach(&stream);
  const std::string remote = remoteAddress(stream);
  struct Detach {
    ConnState& s;
    ~Detach() {
      s.stream = nullptr;
      s.watch->Detach();
    }
  } detach{*state};

  // The handshake and the first request head count from the connection's start, so that a
  // connection that never sends a byte is closed too.
  watch.ArmFor(opt.headerTimeout);
  if (env.tls != nullptr) {
    auto& t = stream.StartTLS(*env.tls);
    error_code ec;
    co_await t.async_handshake(asio::ssl::stream_base::server,
                               asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (watch.Fired()) {
        Logf("http: TLS handshake error from %s: not completed in time", remote);
      } else if (ec != asio::error::operation_aborted) {
        Logf("http: TLS handshake error from %s: %v", remote, ec.message());
      }
      stream.Close();
      co_return;
    }
  }

  boost::beast::flat_buffer buf;
  RequestTally tally(stream, buf, opt, remote);
  for (bool first = true;; first = false) {
    // An idle connection keeps no large buffer from an earlier body, but enough for a whole
    // request head in one read (the parser would otherwise read 512 bytes at a time).
    if (buf.size() == 0 && buf.capacity() > kHeadReadSize) buf.shrink_to_fit();
    if (buf.capacity() < kHeadReadSize) buf.reserve(kHeadReadSize);
    state->idleSince = std::chrono::steady_clock::now().time_since_epoch().count();
    state->idle = true;
    if (env.shuttingDown || state->closing) break;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
    parser.body_limit(boost::none);
    // Between requests the idle limit applies; from a head's first byte, the head's.
    bool started = first || buf.size() > 0;
    if (!first) watch.ArmFor(started ? opt.headerTimeout : opt.idleTimeout);
    error_code ec;
    // A large head stays charged to the budget until its request has been answered: the
    // request keeps what was parsed of it.
    HeadLease lease(&env.heads, kHeadReadSize);
    ec = co_await ReadHead(stream, buf, parser, &lease, [&](std::size_t) {
      if (started) return;
      started = true;
      watch.ArmFor(opt.headerTimeout);
    });
    watch.Disarm();
    state->idle = false;
    if (ec) {
      const bool overBudget = lease.Refused();
      // Nothing more is read into the buffer: it goes before the answer, not after lingering.
      buf.clear();
      buf.shrink_to_fit();
      lease.Settle(0);
      std::optional<bhttp::status> status;
      std::string reason;
      metrics::Refusal why = metrics::Refusal::kFraming;
      if (ec == asio::error::operation_aborted && watch.Fired()) {
        if (started) {
          status = bhttp::status::request_timeout;
          reason = "request head not received in time";
          why = metrics::Refusal::kLimits;
        }
      } else if (ec == bhttp::error::header_limit) {
        status = bhttp::status::request_header_fields_too_large;
        reason = overBudget ? "too many large request heads in progress, try again"
                            : "request head larger than the limit";
        why = metrics::Refusal::kLimits;
      } else if (ec != asio::error::eof && ec != bhttp::error::end_of_stream &&
                 ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                 ec != bhttp::error::partial_message && ec != asio::ssl::error::stream_truncated) {
        status = bhttp::status::bad_request;
        reason = ec.message();
      }
      if (status) {
        tally.Begin();
        tally.Refused(why, reason);
        co_await replyAndClose(stream, opt.linger, *status, reason);
        tally.End("", static_cast<int>(*status));
      }
      break;
    }
    tally.Begin(parser.method, parser.target);
    if (auto fault =
            CheckFraming(parser.version, parser.header, parser.hostFields, parser.chunked())) {
      tally.Refused(metrics::Refusal::kFraming, fault->reason);
      co_await replyAndClose(stream, opt.linger,
                             bhttp::int_to_status(static_cast<unsigned>(fault->status)),
                             fault->reason);
      tally.End(parser.method, fault->status);
      break;
    }

    if (buf.capacity() > kLargeBuffer) buf.shrink_to_fit();
    lease.Settle(headBytes(parser) + buf.capacity());

    const unsigned version = parser.version;
    auto req = makeRequest(parser, remote);
    if (!req) {
      tally.Refused(metrics::Refusal::kFraming, "malformed request target");
      co_await replyAndClose(stream, opt.linger, bhttp::status::bad_request,
                             "malformed request target");
      tally.End("", 400);
      break;
    }
    req->record = tally.Record();
    const bool expectContinue =
        version >= 11 && EqualFold(req->header.Get("Expect"), "100-continue");

    std::unique_ptr<ServerBody> body;
    if (!parser.is_done()) {
      body = std::make_unique<ServerBody>(stream, buf, parser, expectContinue, req->trailer, watch,
                                          opt.bodyTimeout);
      req->body = std::make_unique<BodyRef>(*body);
    }

    ServerResponseWriter w(stream, version, req->method == "HEAD",
                           parser.keep_alive() && !env.shuttingDown,
                           WriteLimit{&watch, opt.sendTimeout});
    try {
      co_await env.handler(w, *req);
    } catch (const std::exception& e) {
      Logf("http: exception while serving %s: %v", remote, e.what());
      tally.End(req->method, w.Status());
      break;
    }
    if (w.Aborted()) {
      tally.End(req->method, w.Status());
      break;
    }
    if (!w.HeaderWritten()) co_await w.WriteHeader(200, 0);
    co_await w.Finish(nullptr);
    if (w.TimedOut()) Logf("http: %s took none of its answer in time: connection closed", remote);
    const std::string_view method = req->method;
    const int status = w.Status();
    // Ends the request's accounting at each way out below: after any lingering or draining.
    struct EndOnExit {
      RequestTally& tally;
      std::string_view method;
      int status;
      ~EndOnExit() { tally.End(method, status); }
    } endOnExit{tally, method, status};
    // A client that stopped sending its body is not waited for again.
    if (body != nullptr && body->TimedOut()) break;
    const bool unread = body != nullptr && !body->Done();
    if (!w.KeepAlive()) {
      if (unread && !body->BodyWithheld()) co_await lingerClose(stream, opt.linger);
      break;
    }

    // Keep the connection only when the rest of the request body is cheap to skip.
    if (unread) {
      if (body->BodyWithheld()) break;
      if (body->Failed()) {
        // What the client sent after the fault is still arriving: closing at once would reset
        // the connection and could take the answer with it.
        co_await lingerClose(stream, opt.linger);
        break;
      }
      std::vector<char> sink(16384);
      std::size_t drained = 0;
      bool ok = true;
      while (!body->Done()) {
        auto r = co_await body->Read(sink);
        drained += r.n;
        if (IsEnd(r.ec)) break;
        if (r.ec || drained > kDrainLimit) {
          ok = false;
          break;
        }
      }
      if (!ok) {
        if (!body->TimedOut()) co_await lingerClose(stream, opt.linger);
        break;
      }
    }
  }
  stream.Close();
}

}  // namespace tarvel::http
