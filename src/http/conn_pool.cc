#include "http/conn_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/parser.h"

namespace tarvel::http {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The peer closed or sent something while the connection sat idle: it cannot be reused.
bool stillUsable(Conn& c) {
  if (c.buf.size() > 0) return false;
  char b;
  const ssize_t n = ::recv(c.stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

// A connection the peer closed, or sent anything on, while it was idle is passed over: bytes
// no request asked for would be taken as the next request's answer. The check is a system call:
// it is made outside the lock, which every event loop takes.
std::unique_ptr<Conn> ConnPool::Take(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    if (now - c->idleSince < idleTimeout_ && stillUsable(*c)) {
      c->reused = true;
      c->SetIdle(false);
      return c;
    }
    c->stream.Close();
  }
}

void ConnPool::Put(std::unique_ptr<Conn> c) {
  c->watch->Disarm();
  if (c->buf.capacity() > kHeadReadSize) c->buf.shrink_to_fit();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto& q = idle_[c->key];
  // Connections idle for too long go first, oldest at the front.
  while (!q.empty() && now - q.front()->idleSince >= idleTimeout_) {
    q.front()->stream.Close();
    q.pop_front();
  }
  if (q.size() >= maxIdlePerHost_) {
    c->stream.Close();
    return;
  }
  c->idleSince = now;
  c->SetIdle(true);
  q.push_back(std::move(c));
  if (!sweeping_) {
    sweeping_ = true;
    startSweeper();
  }
}

// Closes kept connections idle for too long or closed by the peer, so that none lingers
// (holding a descriptor) until the next request looks at it. False, and sweeping_ ends,
// once nothing is kept.
bool ConnPool::sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::size_t kept = 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& q = it->second;
    std::erase_if(q, [&](std::unique_ptr<Conn>& c) {
      if (now - c->idleSince < idleTimeout_ && stillUsable(*c)) return false;
      c->stream.Close();
      return true;
    });
    kept += q.size();
    it = q.empty() ? idle_.erase(it) : std::next(it);
  }
  if (kept == 0) sweeping_ = false;
  return kept > 0;
}

std::size_t ConnPool::Idle() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, q] : idle_) n += q.size();
  return n;
}

void ConnPool::startSweeper() {
  const auto interval = std::clamp<std::chrono::milliseconds>(
      idleTimeout_ / 4, std::chrono::milliseconds(1), std::chrono::seconds(5));
  asio::co_spawn(
      ioc_,
      [](std::weak_ptr<ConnPool> weak, std::chrono::milliseconds interval) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(interval);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
          const auto pool = weak.lock();
          if (!pool || !pool->sweep()) co_return;
        }
      }(weak_from_this(), interval),
      asio::detached);
}

std::shared_ptr<const std::string> PoolKey(const asio::any_io_executor& ex,
                                           const boost::urls::url& url, std::uint16_t port) {
  const void* loop = &asio::query(ex, asio::execution::context);
  const std::string_view scheme = url.scheme();
  const std::string_view host = url.encoded_host_address();
  // The last key built on this thread: the gateway asks for its one upstream over and over.
  // A key depends on nothing but what is compared here.
  thread_local struct {
    const void* loop = nullptr;
    std::string scheme, host;
    std::uint16_t port = 0;
    std::shared_ptr<const std::string> key;
  } last;
  if (last.key && last.loop == loop && last.port == port && last.scheme == scheme &&
      last.host == host) {
    return last.key;
  }
  const std::string authority = HostPort(url.host_address(), port);
  std::string key;
  key.reserve(24 + scheme.size() + 3 + authority.size());
  key.append(std::to_string(reinterpret_cast<std::uintptr_t>(loop))).append(" ");
  key.append(scheme).append("://").append(authority);
  last.loop = loop;
  last.scheme.assign(scheme);
  last.host.assign(host);
  last.port = port;
  last.key = std::make_shared<const std::string>(std::move(key));
  return last.key;
}

}  // namespace tarvel::http
