/*
 * Accepts TCP connections, admits them against a cap and runs each as its own coroutine through
 * ServeConnection. Impl holds the shared state, and the accept loop, the shutdown loop and each
 * connection keep it alive through a shared_ptr. Both loops use the acceptor on its strand, while
 * a mutex guards the set of connections, which end on other executors. Listen has to succeed
 * before Serve, which otherwise ends at once. Shutdown closes the acceptor, which ends Serve, then
 * polls until the set is empty or the limit passes.
 */
#include "http/server.h"

#include "base/file.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/io_pool.h"
#include "http/server_conn.h"
#include "http/std_log.h"

namespace tarvel::http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// At most one line a second; says how many were left out since.
class LogLimit {
 public:
  template <class... A>
  void Logf(std::string_view format, const A&... args) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++dropped_;
      return;
    }
    next_ = now + std::chrono::seconds(1);
    std::string line = Sprintf(format, {Arg(args)...});
    // The count goes out only with the next line that passes, so lines dropped after the last one
    // logged stay unreported until then.
    if (dropped_ > 0) line += Sprintf(" (%d more like it)", {Arg(dropped_)});
    dropped_ = 0;
    LogLine(line);
  }

 private:
  std::chrono::steady_clock::time_point next_;
  std::size_t dropped_ = 0;
};

// An unlimited or unreadable limit counts as 1 << 20 descriptors, which keeps the derived cap
// finite: (1048576 - 64) / 2 = 524256 connections.
std::size_t descriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace

std::size_t ConnectionsForDescriptors(std::size_t descriptors) {
  constexpr std::size_t kReserved = 64;  // listener, event loops, files, STS connections
  // Below 80 descriptors the answer is a flat 8, which also keeps the unsigned subtraction from
  // wrapping. The formula takes over without a jump: 80 gives (80 - 64) / 2 = 8, and 1024 gives
  // 480.
  if (descriptors < kReserved + 2 * 8) return 8;
  return (descriptors - kReserved) / 2;
}

// Outlives the Server object while a coroutine still holds it. The io_context, and the pool behind
// pickLoop, are held by reference only and must outlive it in turn.
struct Server::Impl {
  // Members are initialised in declaration order, so strand must stay declared before acceptor,
  // which is built on it. One watchdog serves all four time limits, hence a tick derived from the
  // shortest.
  Impl(asio::io_context& ioc, Handler h, std::function<asio::io_context&()> pick, bool ownThreads,
       ServerOptions o)
      : ioc(ioc),
        pickLoop(std::move(pick)),
        loopPerThread(ownThreads),
        handler(std::move(h)),
        strand(asio::make_strand(ioc)),
        acceptor(strand),
        options(o),
        maxConns(o.maxConnections != 0 ? o.maxConnections
                                       : ConnectionsForDescriptors(descriptorLimit())),
        heads(o.headerMemory),
        watchdog(Watchdog::New(ioc.get_executor(),
                               Watchdog::TickFor(std::min({o.headerTimeout, o.idleTimeout,
                                                           o.bodyTimeout, o.sendTimeout})))) {}

  asio::io_context& ioc;
  std::function<asio::io_context&()> pickLoop;  // where the next connection runs
  // Each loop is run by one thread: a connection needs no strand of its own.
  bool loopPerThread;
  Handler handler;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  // Null means plain HTTP. Connections get the raw pointer through env(), so they rely on the Impl
  // they hold to keep the context alive.
  std::unique_ptr<asio::ssl::context> tls;
  // Atomic because shutdown sets it on the acceptor's strand while connections run on other
  // threads.
  std::atomic<bool> shuttingDown{false};
  const ServerOptions options;
  const std::size_t maxConns;
  HeadBudget heads;
  std::shared_ptr<Watchdog> watchdog;
  LogLimit acceptLog, shedLog;  // only on the acceptor's strand

  // Guards conns, which the accept loop, the shutdown loop, the end of each connection and
  // Connections() reach from different threads.
  std::mutex mu;
  std::unordered_set<std::shared_ptr<ConnState>> conns;

  ConnEnv env() { return ConnEnv{handler, tls.get(), shuttingDown, options, heads}; }

  // Room for one more connection: under the cap, or by closing the one that has waited
  // longest for a request (idle between requests, or still sending its head) in favour of the
  // new one.
  bool admit(const std::shared_ptr<ConnState>& state) {
    std::lock_guard lock(mu);
    if (conns.size() >= maxConns) {
      std::shared_ptr<ConnState> victim;
      for (const auto& c : conns) {
        // A connection already told to close is passed over: its place has been given to an
        // earlier newcomer and cannot be given twice.
        if (c->idle && !c->closing && (!victim || c->idleSince < victim->idleSince)) victim = c;
      }
      if (!victim) return false;
      // The victim stays in conns until its coroutine ends, so the set can exceed the cap for a
      // moment: with a cap of 8 and 8 connections, the newcomer makes 9.
      closeConn(victim);
    }
    conns.insert(state);
    return true;
  }

  // The stream belongs to the connection's executor, so closing is posted there, and the pointer
  // is tested there too: ServeConnection sets it at its start and clears it at its end. The
  // exchange lets only the first call post. Callers hold mu, and post never runs the handler
  // inline, so Close does not run under the lock.
  static void closeConn(const std::shared_ptr<ConnState>& c) {
    if (c->closing.exchange(true)) return;
    asio::post(c->executor, [c] {
      if (c->stream != nullptr) c->stream->Close();
    });
  }

  // Returns the count with the connections just told to close still in it, as they leave the set
  // only when their coroutines end. A caller waiting for zero has to call again.
  std::size_t closeIdle() {
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (c->idle) closeConn(c);
    }
    return conns.size();
  }
};

namespace {

// "host:port" with an optional bracketed IPv6 host.
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "::1" and "8080", and ":8080" gives an empty host.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// Opening the file first yields an error with the path and the system's reason; the contents are
// left for OpenSSL to judge.
Result<void> fileReadable(const std::string& path) {
  std::ifstream f(path);
  if (!f) return MakeError("open %s: %s", path, ErrnoText(errno));
  return {};
}

}  // namespace

// Several threads may run this one io_context, so passing false makes serve give each connection a
// strand.
Server::Server(asio::io_context& ioc, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          ioc, std::move(handler), [&ioc]() -> asio::io_context& { return ioc; }, false, options)) {
}

Server::Server(IoPool& pool, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(
          pool.First(), std::move(handler), [&pool]() -> asio::io_context& { return pool.Next(); },
          true, options)) {}

Server::~Server() = default;

Result<void> Server::Listen(std::string_view address) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) {
    return MakeError("listen tcp %s: address %s: missing port in address", address, address);
  }
  // The resolver would wrap a port above 65535 around instead of refusing it.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return MakeError("listen tcp: address %s: invalid port", port);
  }
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  // A host without IPv6 may fail to resolve "::", so an empty host falls back to the IPv4
  // wildcard.
  if (ec && host.empty()) {
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  }
  if (ec) return MakeError("listen tcp %s: %v", address, ec.message());
  // Only the first result is used: a name with several addresses is listened on at one of them.
  const tcp::endpoint ep = results.begin()->endpoint();
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  // Lets the one wildcard socket take IPv4 clients as well. Like reuse_address, it has to be set
  // between open and bind to count.
  if (!ec && ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    // Leaves the acceptor closed, since opening it again in a later call would otherwise fail as
    // already open.
    a.close();
    return MakeError("listen tcp %s: bind: %v", address, ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return MakeError("listen tcp %s: listen: %v", address, ec.message());
  }
  return {};
}

// The new context is installed only after every step has succeeded, so a failure leaves the
// earlier TLS setting as it was.
Result<void> Server::UseTLS(const std::string& certFile, const std::string& keyFile) {
  if (auto r = fileReadable(certFile); !r) return r;
  if (auto r = fileReadable(keyFile); !r) return r;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec)
    return MakeError("tls: failed to load certificate chain from %s: %v", certFile, ec.message());
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return MakeError("tls: failed to load private key from %s: %v", keyFile, ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return MakeError("tls: private key does not match public key");
  }
  // Offer HTTP/1.1 only: select it when the client lists it, else negotiate nothing.
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        // ALPN's wire format puts a length byte before each name, here 8 for "http/1.1". The array
        // is static because the selected pointer may point into it after the callback returns.
        static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* selected = nullptr;
        // Without a match the function still sets selected, to a fallback, so its result decides
        // whether out is written.
        if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) ==
            OPENSSL_NPN_NEGOTIATED) {
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        }
        // The handshake goes on without ALPN, even for a client that lists only "h2"; a fatal
        // alert would end it.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  impl_->tls = std::move(ctx);
  return {};
}

std::string Server::LocalAddress() const {
  error_code ec;
  // After listening on port 0 this gives the port the system chose. A socket that is not open
  // gives an empty string.
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  const auto addr = ep.address();
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
         std::to_string(ep.port());
}

// The server's state is taken when Serve and Shutdown are called, not when their coroutines
// first run: the Server object may be gone by then. Both run on the acceptor's strand: a
// coroutine resumes on the executor it was started on, so dispatching to the strand inside it
// would leave every later step off the strand.
awaitable<error_code> Server::Serve() {
  return asio::co_spawn(impl_->strand, serve(impl_), use_awaitable);
}

awaitable<error_code> Server::serve(std::shared_ptr<Impl> impl) {
  for (;;) {
    // The loop is picked before the accept because the new socket is created on its executor; this
    // coroutine itself stays on the acceptor's strand.
    auto& loop = impl->pickLoop();
    const asio::any_io_executor connStrand = impl->loopPerThread
                                                 ? asio::any_io_executor(loop.get_executor())
                                                 : asio::any_io_executor(asio::make_strand(loop));
    error_code ec;
    tcp::socket socket =
        co_await impl->acceptor.async_accept(connStrand, asio::redirect_error(use_awaitable, ec));
    // Closing the acceptor aborts a pending accept, but one may also have just succeeded, or the
    // loop may have been in its pause. The other two tests catch those cases, and a socket already
    // accepted closes as it goes out of scope.
    if (ec == asio::error::operation_aborted || impl->shuttingDown || !impl->acceptor.is_open()) {
      co_return error_code(asio::error::operation_aborted);
    }
    if (ec) {
      // Out of descriptors and the like: wait a little and go on accepting.
      impl->acceptLog.Logf("http: Accept error: %v; retrying in 50ms", ec.message());
      // Without the pause, a lasting shortage would make this loop spin.
      asio::steady_timer t(impl->strand, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    auto state = std::make_shared<ConnState>(connStrand);
    if (!impl->admit(state)) {
      // Closed at once rather than left hanging: the client hears of it and may try again.
      impl->shedLog.Logf("http: %d connections served, the most allowed; closing new ones",
                         impl->maxConns);
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Added before the coroutine starts, because ServeConnection arms the watch before its first
    // wait.
    impl->watchdog->Add(state->watch);
    asio::co_spawn(
        connStrand,
        [impl, state, s = std::move(socket)]() mutable -> awaitable<void> {
          // ServeConnection takes the environment by reference and suspends, so it has to live in
          // this coroutine's frame.
          const ConnEnv env = impl->env();
          co_await ServeConnection(state, Stream(std::move(s)), env);
        },
        [impl, state](std::exception_ptr) {
          // Runs however the coroutine ended, an exception included, which is dropped here.
          // Without the erase the connection would hold its place under the cap for good, and
          // Shutdown would wait out its limit.
          impl->watchdog->Remove(state->watch);
          std::lock_guard lock(impl->mu);
          impl->conns.erase(state);
        });
  }
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

awaitable<error_code> Server::Shutdown(std::chrono::milliseconds limit) {
  return asio::co_spawn(impl_->strand, shutdown(impl_, limit), use_awaitable);
}

awaitable<error_code> Server::shutdown(std::shared_ptr<Impl> impl,
                                       std::chrono::milliseconds limit) {
  // There is no suspension between these steps, so serve, on the same strand, sees the flag and
  // the closed acceptor together.
  impl->shuttingDown = true;
  error_code ignored;
  impl->acceptor.close(ignored);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Nothing signals the last connection's end, so the set is polled, with waits of 1, 2, 4 and so
  // on to 64, then 100 ms: quick for a short shutdown, cheap for a long one.
  auto pause = std::chrono::milliseconds(1);
  asio::steady_timer timer(impl->strand);
  for (;;) {
    // Repeated each round, because a connection busy in one round may be idle in the next. With a
    // limit of zero this still runs once.
    if (impl->closeIdle() == 0) co_return error_code{};
    // Connections still active are not closed here; they go on running after timed_out is
    // returned.
    if (std::chrono::steady_clock::now() >= deadline) co_return error_code(asio::error::timed_out);
    // The last wait is cut to what remains, so the pause does not overrun the deadline.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        pause, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ignored));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace tarvel::http
