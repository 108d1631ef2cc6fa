#include "http/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.h"
#include "http/stream.h"
#include "http/watchdog.h"

namespace tarvel::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Larger pipes take more per call: 64 KiB (the default) cost 1.6 times the CPU of 256 KiB per
// byte, 1 MiB little less than 256 KiB. The kernel gives the default to a user over its pipe
// allowance (fs.pipe-user-pages-soft).
constexpr int kPipeSize = 1 << 18;
// Empty pipes each event loop keeps for the next body instead of closing them.
constexpr std::size_t kKeptPerThread = 8;

std::atomic<std::size_t> held{0};

std::size_t pipeLimit() {
  static const std::size_t n = PipesForDescriptors(DescriptorLimit());
  return n;
}

struct Pipe {
  int r = -1;
  int w = -1;
  std::size_t size = 0;

  void close() {
    ::close(r);
    ::close(w);
    held.fetch_sub(1, std::memory_order_relaxed);
  }
};

struct Kept {
  std::vector<Pipe> pipes;
  ~Kept() {
    for (auto& p : pipes) p.close();
  }
};
thread_local Kept kept;

std::optional<Pipe> newPipe() {
  if (held.fetch_add(1, std::memory_order_relaxed) >= pipeLimit()) {
    held.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    held.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  Pipe p{fds[0], fds[1], 0};
  int size = ::fcntl(p.w, F_SETPIPE_SZ, kPipeSize);
  if (size <= 0) size = ::fcntl(p.w, F_GETPIPE_SZ);
  p.size = size > 0 ? static_cast<std::size_t>(size) : 4096;
  return p;
}

// A pipe for one move: back to the event loop's spares when it ends empty, closed otherwise
// (bytes left in it belong to no one).
class PipeLease {
 public:
  PipeLease() {
    if (!kept.pipes.empty()) {
      pipe_ = kept.pipes.back();
      kept.pipes.pop_back();
    } else {
      pipe_ = newPipe();
    }
  }
  ~PipeLease() {
    if (pipe_) pipe_->close();
  }
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;

  explicit operator bool() const { return pipe_.has_value(); }
  const Pipe& operator*() const { return *pipe_; }
  const Pipe* operator->() const { return &*pipe_; }

  void Release(bool empty) {
    if (empty && kept.pipes.size() < kKeptPerThread) {
      kept.pipes.push_back(*pipe_);
      pipe_.reset();
    }
  }

 private:
  std::optional<Pipe> pipe_;
};

bool sigpipeIgnored() {
  struct sigaction sa {};
  return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
}

// The socket's own mode, as Asio sets it for its asynchronous operations: splice waits for a
// blocking socket even with SPLICE_F_NONBLOCK.
bool nonBlocking(asio::ip::tcp::socket& s) {
  if (s.native_non_blocking()) return true;
  error_code ec;
  s.native_non_blocking(true, ec);
  return !ec;
}

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

std::size_t PipesForDescriptors(std::size_t descriptors) {
  return std::max<std::size_t>(1, ConnectionsForDescriptors(descriptors) / 8);
}

awaitable<std::optional<Moved>> Splice(Stream& from, Stream& to, std::uint64_t n, Watch* watch,
                                       std::chrono::milliseconds limit) {
  Moved m;
  if (n == 0) co_return m;
  auto& src = from.socket();
  auto& dst = to.socket();
  if (from.IsTLS() || to.IsTLS() || !sigpipeIgnored() || !nonBlocking(src) || !nonBlocking(dst)) {
    co_return std::nullopt;
  }
  PipeLease pipe;
  if (!pipe) co_return std::nullopt;

  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  std::uint64_t taken = 0;  // from `from`, into the pipe
  std::size_t inPipe = 0;
  for (;;) {
    if (!m.readEc && taken < n && inPipe < pipe->size) {
      from.NoteDirectRead();
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - taken, pipe->size - inPipe));
      const ssize_t r = ::splice(src.native_handle(), nullptr, pipe->w, nullptr, want, kFlags);
      if (r > 0) {
        taken += static_cast<std::size_t>(r);
        inPipe += static_cast<std::size_t>(r);
        from.CountRead(static_cast<std::size_t>(r));
      } else if (r == 0) {
        m.readEc = asio::error::eof;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN) {
        if (inPipe == 0) {
          if (watch) watch->ArmFor(limit);
          error_code ec;
          co_await src.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
          if (watch) watch->Disarm();
          if (ec) m.readEc = ec;
          continue;
        }
      } else if (taken == 0) {
        pipe.Release(true);
        co_return std::nullopt;  // nothing moved yet: the copying path takes over
      } else {
        m.readEc = lastError();
      }
    }
    if (inPipe > 0) {
      const ssize_t w = ::splice(pipe->r, nullptr, dst.native_handle(), nullptr, inPipe, kFlags);
      if (w > 0) {
        inPipe -= static_cast<std::size_t>(w);
        m.n += static_cast<std::size_t>(w);
        to.CountWritten(static_cast<std::size_t>(w));
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && errno == EAGAIN) {
        error_code ec;
        co_await dst.async_wait(asio::socket_base::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          m.writeEc = ec;
          break;
        }
      } else {
        m.writeEc = w == 0 ? error_code(asio::error::broken_pipe) : lastError();
        break;
      }
      continue;
    }
    if (m.readEc || taken == n) break;
  }
  pipe.Release(inPipe == 0);
  co_return m;
}

}  // namespace tarvel::http
