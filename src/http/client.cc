#include "http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/body_reader.h"
#include "http/parser.h"
#include "http/read_head.h"
#include "http/stream.h"
#include "http/tls_client_asio.h"
#include "http/watchdog.h"
#include "http/write_all.h"

namespace tarvel::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kCopyBuffer = 64 << 10;
constexpr std::uint32_t kResponseHeaderLimit = 10 << 20;

struct Conn {
  Conn(tcp::socket s, std::shared_ptr<Watchdog> dog)
      : stream(std::move(s)),
        watch(std::make_shared<Watch>(stream.get_executor(), &stream)),
        watchdog(std::move(dog)) {
    watchdog->Add(watch);
  }
  ~Conn() {
    watch->Detach();
    watchdog->Remove(watch);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Stream stream;
  std::shared_ptr<Watch> watch;  // armed while an answer is awaited
  std::shared_ptr<Watchdog> watchdog;
  boost::beast::flat_buffer buf;
  std::string key;
  std::chrono::steady_clock::time_point idleSince;
  bool reused = false;
};

// Cancels the socket's operations when time is up, unless disarmed first.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds limit, tcp::socket& socket)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([st = state_, &socket](error_code ec) {
      if (!ec && !st->disarmed) {
        st->expired = true;
        socket.cancel();
      }
    });
  }
  ~Deadline() { Disarm(); }
  void Disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// One pass per text with one comparison per byte in the usual case: the checks run on every
// field of every request.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c <= '\r' && (c == '\r' || c == '\n' || c == '\0');
  });
}

bool validFieldName(std::string_view n) {
  return std::none_of(n.begin(), n.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')) || c == ':';
  });
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos && host.front() != '[';
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

// The peer closed or sent something while the connection sat idle: it cannot be reused.
bool stillUsable(Conn& c) {
  if (c.buf.size() > 0) return false;
  char b;
  const ssize_t n = ::recv(c.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  asio::io_context& ioc;
  ClientOptions options;
  asio::ssl::context tls;
  std::shared_ptr<Watchdog> watchdog;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
  bool sweeping = false;  // a sweeper runs while connections are kept

  Impl(asio::io_context& ioc, ClientOptions o, asio::ssl::context ctx)
      : ioc(ioc),
        options(std::move(o)),
        tls(std::move(ctx)),
        watchdog(Watchdog::New(ioc.get_executor(), Watchdog::TickFor(options.responseTimeout))) {}

  // A connection the peer closed, or sent anything on, while it was idle is passed over: bytes
  // no request asked for would be taken as the next request's answer.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    auto& q = it->second;
    while (!q.empty()) {
      std::unique_ptr<Conn> c = std::move(q.back());
      q.pop_back();
      if (now - c->idleSince < options.idleTimeout && stillUsable(*c)) {
        c->reused = true;
        return c;
      }
      c->stream.Close();
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Conn> c) {
    c->watch->Disarm();
    if (c->buf.capacity() > kHeadReadSize) c->buf.shrink_to_fit();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    auto& q = idle[c->key];
    // Connections idle for too long go first, oldest at the front.
    while (!q.empty() && now - q.front()->idleSince >= options.idleTimeout) {
      q.front()->stream.Close();
      q.pop_front();
    }
    if (q.size() >= options.maxIdlePerHost) {
      c->stream.Close();
      return;
    }
    c->idleSince = now;
    q.push_back(std::move(c));
    if (!sweeping) {
      sweeping = true;
      startSweeper();
    }
  }

  // Closes kept connections idle for too long or closed by the peer, so that none lingers
  // (holding a descriptor) until the next request looks at it. False, and sweeping ends,
  // once nothing is kept.
  bool sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    std::size_t kept = 0;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& q = it->second;
      std::erase_if(q, [&](std::unique_ptr<Conn>& c) {
        if (now - c->idleSince < options.idleTimeout && stillUsable(*c)) return false;
        c->stream.Close();
        return true;
      });
      kept += q.size();
      it = q.empty() ? idle.erase(it) : std::next(it);
    }
    if (kept == 0) sweeping = false;
    return kept > 0;
  }

  void startSweeper();

  awaitable<Result<std::unique_ptr<Conn>>> dial(const boost::urls::url& target);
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

  // As release, once no body writer runs: nothing to wait for, so no coroutine per request.
  void finish(bool responseComplete) {
    if (!conn) return;
    // Bytes after the answer's end belong to no request: such a connection is not reused.
    if (responseComplete && keepAlive && bodySent && !writerError && conn->buf.size() == 0 &&
        conn->stream.socket().is_open()) {
      client->putIdle(std::move(conn));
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

// Sends the request body: exactly contentLength bytes, or chunked with the trailer. Each write
// that the upstream takes puts off its time limit.
awaitable<error_code> writeBody(Stream& s, Body& body, std::int64_t contentLength, bool chunked,
                                std::string probed, std::shared_ptr<Header> trailer,
                                std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  // A small body needs no large buffer; none is cleared before use.
  const std::size_t size =
      contentLength > 0
          ? std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(contentLength))
          : kCopyBuffer;
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  std::int64_t sent = 0;
  error_code ec;
  auto send = [&](const char* data, std::size_t n) -> awaitable<error_code> {
    error_code wec;
    if (chunked) {
      wec = co_await WriteAll(s, bhttp::make_chunk(asio::buffer(data, n)));
    } else {
      wec = co_await WriteAll(s, asio::buffer(data, n));
    }
    watch->ArmFor(limit);
    sent += static_cast<std::int64_t>(n);
    co_return wec;
  };
  if (!probed.empty()) {
    if ((ec = co_await send(probed.data(), probed.size()))) co_return ec;
  }
  for (;;) {
    std::span<char> dst(buf.get(), size);
    if (!chunked) {
      const std::int64_t left = contentLength - sent;
      if (left <= 0) break;
      if (static_cast<std::int64_t>(dst.size()) > left)
        dst = dst.first(static_cast<std::size_t>(left));
    }
    auto r = co_await body.Read(dst);
    if (r.n > 0) {
      if ((ec = co_await send(buf.get(), r.n))) co_return ec;
    }
    if (IsEnd(r.ec)) break;
    if (r.ec) co_return r.ec;
  }
  if (!chunked && sent != contentLength) {
    co_return error_code(bhttp::error::partial_message);
  }
  if (chunked) {
    bhttp::fields fields;
    if (trailer) {
      for (const auto& f : trailer->Fields()) {
        if (!f.value.empty()) fields.insert(f.name, f.value);
      }
    }
    ec = co_await WriteAll(s, bhttp::make_chunk_last(fields));
  }
  co_return ec;
}

// The body is closed as soon as it is sent or has failed, so that what it holds goes back.
awaitable<error_code> writeAndClose(Stream& s, Body& body, std::int64_t contentLength, bool chunked,
                                    std::string probed, std::shared_ptr<Header> trailer,
                                    std::shared_ptr<Watch> watch, std::chrono::milliseconds limit) {
  const error_code ec = co_await writeBody(s, body, contentLength, chunked, std::move(probed),
                                           std::move(trailer), std::move(watch), limit);
  co_await body.Close();
  co_return ec;
}

std::string describe(const error_code& ec) { return ec.message(); }

}  // namespace

awaitable<Result<std::unique_ptr<Conn>>> Client::Impl::dial(const boost::urls::url& target) {
  const bool https = target.scheme() == "https";
  const std::string host = target.host_address();  // IPv6 without brackets
  const std::string& hostForSocket = host;
  const std::uint16_t port = target.has_port() ? target.port_number() : (https ? 443 : 80);

  auto proxy = ProxyFor(options.proxy, target.scheme(), hostForSocket, port);
  if (!proxy) co_return proxy.error();
  std::string dialHost = hostForSocket;
  std::uint16_t dialPort = port;
  if (*proxy) {
    const auto& p = **proxy;
    dialHost = p.host_address();
    dialPort = p.has_port() ? p.port_number() : (p.scheme() == "https" ? 443 : 80);
  }
  const std::string address = hostPort(dialHost, dialPort);

  auto ex = co_await asio::this_coro::executor;
  // The connection lives in the caller's event loop: with a loop per thread, its events never
  // cross to another thread.
  tcp::socket socket(ex);
  error_code ec;
  {
    Deadline deadline(ex, options.dialTimeout, socket);
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(dialHost, std::to_string(dialPort),
                                                     asio::redirect_error(use_awaitable, ec));
    if (ec) co_return MakeError("dial tcp %s: lookup %s: %v", address, dialHost, describe(ec));
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(use_awaitable, ec));
    if (deadline.Expired()) co_return MakeError("dial tcp %s: i/o timeout", address);
    if (ec) co_return MakeError("dial tcp %s: connect: %v", address, describe(ec));
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_unique<Conn>(std::move(socket), watchdog);

  if (*proxy && https) {
    // A tunnel through the proxy, then TLS end to end.
    const std::string authority = hostPort(hostForSocket, port);
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    co_await asio::async_write(conn->stream, asio::buffer(connect),
                               asio::redirect_error(use_awaitable, ec));
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    if (!ec)
      co_await bhttp::async_read_header(conn->stream, conn->buf, p,
                                        asio::redirect_error(use_awaitable, ec));
    if (ec) co_return MakeError("proxyconnect tcp: %v", describe(ec));
    if (p.get().result_int() != 200) {
      co_return MakeError("proxyconnect tcp: proxy answered %d %s", p.get().result_int(),
                          std::string(p.get().reason()));
    }
  }

  if (https) {
    auto& tlsStream = conn->stream.StartTLS(tls);
    if (auto r = PrepareTLSStream(tlsStream, host, options.tls.insecureSkipVerify); !r) {
      co_return r.error();
    }
    Deadline deadline(ex, options.tlsHandshakeTimeout, conn->stream.socket());
    co_await tlsStream.async_handshake(asio::ssl::stream_base::client,
                                       asio::redirect_error(use_awaitable, ec));
    if (deadline.Expired()) co_return MakeError("net/http: TLS handshake timeout");
    if (ec) {
      const std::string why = TLSVerifyError(tlsStream);
      if (!why.empty()) co_return MakeError("tls: failed to verify certificate: %s", why);
      co_return MakeError("tls: handshake with %s: %v", address, describe(ec));
    }
  }
  co_return conn;
}

namespace {

// A request ready for the wire: what roundTrip needs of it besides the Request.
struct Outgoing {
  std::string key;     // of the connection pool
  std::string head;    // request line and fields
  std::string probed;  // body bytes read ahead to tell whether there is a body
  bool hasBody = false;
  bool chunked = false;
  bool closeAfter = false;
  bool expectContinue = false;
};

// Writes what goes on the wire before the body into o.head, in one piece; o says whether a
// body follows and how.
std::optional<Error> writeHead(Outgoing& o, const Request& req, bool viaHTTPProxy) {
  const auto& url = req.url;
  std::string& head = o.head;
  head.reserve(256 + req.header.Fields().size() * 64);
  head += req.method;
  head += ' ';
  if (viaHTTPProxy) {
    head += url.buffer();
  } else if (url.encoded_target().empty()) {
    head += '/';
  } else {
    head += url.encoded_target();
  }
  head += " HTTP/1.1\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  field("Host", req.host.empty() ? std::string_view(url.encoded_host_and_port()) : req.host);
  bool trailerAnnounced = false;
  for (const auto& f : req.header.Fields()) {
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding") ||
        iequals(f.name, "Host")) {
      continue;
    }
    // A line break inside a field would let one request smuggle in another.
    if (!validFieldValue(f.value) || !validFieldName(f.name)) {
      return MakeError("net/http: invalid header field %q", f.name);
    }
    if (iequals(f.name, "Connection") && iequals(f.value, "close")) o.closeAfter = true;
    if (iequals(f.name, "Trailer")) trailerAnnounced = true;
    field(f.name, f.value);
  }
  if (o.chunked) {
    field("Transfer-Encoding", "chunked");
    if (req.trailer && !trailerAnnounced) {
      std::string names;
      for (const auto& f : req.trailer->Fields()) names += (names.empty() ? "" : ",") + f.name;
      if (!names.empty()) field("Trailer", names);
    }
  } else if (o.hasBody) {
    field("Content-Length", std::to_string(req.contentLength));
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
             req.header.Has("Content-Length")) {
    // A Content-Length the request names (and a signature may cover) is sent, even at 0.
    field("Content-Length", "0");
  }
  head += "\r\n";
  return std::nullopt;
}

// Idle connections are pooled per event loop (see dial) and per scheme and authority.
std::string poolKey(const asio::any_io_executor& ex, const boost::urls::url& url,
                    std::uint16_t port) {
  const void* loop = &asio::query(ex, asio::execution::context);
  const std::string authority = hostPort(url.host_address(), port);
  std::string key;
  key.reserve(24 + url.scheme().size() + 3 + authority.size());
  key.append(std::to_string(reinterpret_cast<std::uintptr_t>(loop))).append(" ");
  key.append(url.scheme()).append("://").append(authority);
  return key;
}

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
  Outgoing o{.key = poolKey(ex, url, port),
             .head = {},  // written below
             .probed = std::move(probed),
             .hasBody = hasBody,
             .chunked = hasBody && req.contentLength <= 0,
             .expectContinue = hasBody && iequals(req.header.Get("Expect"), "100-continue")};
  if (auto err = writeHead(o, req, viaHTTPProxy)) return *err;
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
    auto conn = attempt == 0 ? impl->takeIdle(o.key) : nullptr;
    if (!conn) {
      auto dialed = co_await impl->dial(url);
      if (!dialed) co_return dialed.error();
      conn = std::move(*dialed);
    }
    conn->key = o.key;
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
                     writeAndClose(stream, *req.body, req.contentLength, o.chunked, o.probed,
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

void Client::Impl::startSweeper() {
  const auto interval = std::clamp<std::chrono::milliseconds>(
      options.idleTimeout / 4, std::chrono::milliseconds(1), std::chrono::seconds(5));
  asio::co_spawn(
      ioc,
      [](std::weak_ptr<Impl> weak, std::chrono::milliseconds interval) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(interval);
          error_code ec;
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          const auto impl = weak.lock();
          if (!impl || !impl->sweep()) co_return;
        }
      }(weak_from_this(), interval),
      asio::detached);
}

Result<std::shared_ptr<Client>> Client::New(asio::io_context& ioc, ClientOptions options) {
  auto ctx = NewTLSClientContext(options.tls);
  if (!ctx) return ctx.error();
  auto impl = std::make_shared<Impl>(ioc, std::move(options), std::move(*ctx));
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() = default;

std::size_t Client::IdleConnections() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, q] : impl_->idle) n += q.size();
  return n;
}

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
