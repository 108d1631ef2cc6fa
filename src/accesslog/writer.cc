#include "accesslog/writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "logger/logger.h"
#include "signal/reload_loop.h"

namespace tarvel::accesslog {
namespace {

constexpr std::string_view kStandardOutput = "-";

}  // namespace

struct Writer::Shared {
  Shared(std::string p, int f) : path(std::move(p)), fd(f) {}
  ~Shared() {
    if (path != kStandardOutput) ::close(fd);
  }

  const std::string path;
  int fd;  // used by the writing thread only, once it runs

  std::mutex mu;
  std::condition_variable wake;      // for the thread: lines, a reopen or the stop
  std::condition_variable finished;  // for the destructor: the thread is done
  std::string pending;               // guarded by mu, as are the flags
  bool reopen = false;
  bool stop = false;
  bool done = false;

  std::atomic<std::uint64_t> dropped{0};
};

namespace {

using namespace std::chrono_literals;

// How long the destructor waits for the queue to be written.
constexpr auto kDrainWait = 1s;
// Lines are written in batches, when this much is queued or this long has passed: waking the
// thread for every line would cost every request a wake-up, a context switch and a write.
constexpr std::size_t kBatchBytes = 64 << 10;
constexpr auto kBatchWait = 100ms;

Result<int> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return MakeError("open access log %s: %s", path, ErrnoText(errno));
  return fd;
}

// Writes all of `data`, resuming after signals and short writes; on failure gives errno and
// leaves in `data` what was not written.
int writeAll(int fd, std::string_view& data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void reopen(Writer::Shared& s) {
  auto fd = openFile(s.path);
  if (!fd) {
    logger::Errorf("Failed to reopen access log (keeping the old file): %v", fd.error());
    return;
  }
  ::close(std::exchange(s.fd, *fd));
}

// A failed write gives up the rest of the batch rather than retrying it, so a full disk or a
// closed pipe costs lines, not memory; one message for each run of failures.
void writeBatch(Writer::Shared& s, std::string_view batch, bool& failing) {
  const int err = writeAll(s.fd, batch);
  if (err == 0) {
    failing = false;
    return;
  }
  s.dropped.fetch_add(std::count(batch.begin(), batch.end(), '\n'), std::memory_order_relaxed);
  if (!std::exchange(failing, true)) {
    logger::Errorf("Failed to write access log %s (dropping lines): %s", s.path, ErrnoText(err));
  }
}

// The buffers are swapped under the lock and written outside it, so Append only ever waits
// for a swap.
void run(Writer::Shared& s) {
  std::string batch;
  bool failing = false;
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait_for(lock, kBatchWait,
                    [&s] { return s.pending.size() >= kBatchBytes || s.reopen || s.stop; });
    if (s.pending.empty() && !s.reopen) {
      if (s.stop) break;  // stopped, nothing left
      continue;
    }
    batch.clear();
    batch.swap(s.pending);
    const bool reopenFirst = std::exchange(s.reopen, false);
    lock.unlock();
    if (reopenFirst) reopen(s);
    if (!batch.empty()) writeBatch(s, batch, failing);
    lock.lock();
  }
  s.done = true;
  s.finished.notify_all();
}

// The thread starts with SIGPIPE blocked: a reader that went away is a failed write (EPIPE)
// for the log, not the end of the process.
std::thread startThread(std::shared_ptr<Writer::Shared> shared) {
  sigset_t pipe;
  sigset_t saved;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  struct Restore {
    sigset_t& saved;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  } restore{saved};
  return std::thread([shared = std::move(shared)] { run(*shared); });
}

void requestReopen(Writer::Shared& s) {
  if (s.path == kStandardOutput) return;
  {
    std::lock_guard lock(s.mu);
    s.reopen = true;
  }
  s.wake.notify_one();
}

}  // namespace

Writer::~Writer() {
  if (!thread_.joinable()) return;  // the thread could not be started
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->wake.notify_one();
  const bool done = shared_->finished.wait_for(lock, kDrainWait, [this] { return shared_->done; });
  lock.unlock();
  // A thread stuck in a write keeps the shared state and ends when the write does.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Writer::Append(std::string_view line) {
  bool full;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->pending.size() + line.size() > kMaxPendingBytes) {
      shared_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::size_t before = shared_->pending.size();
    shared_->pending.append(line);
    full = before < kBatchBytes && shared_->pending.size() >= kBatchBytes;
  }
  // Otherwise the thread comes by itself within kBatchWait.
  if (full) shared_->wake.notify_one();
}

void Writer::Reopen() { requestReopen(*shared_); }

std::uint64_t Writer::Dropped() const { return shared_->dropped.load(std::memory_order_relaxed); }

Result<std::unique_ptr<Writer>> OpenWriter(const std::string& path) {
  int fd = STDOUT_FILENO;
  if (path != kStandardOutput) {
    auto opened = openFile(path);
    if (!opened) return opened.error();
    fd = *opened;
  }
  std::unique_ptr<Writer> writer(new Writer);
  writer->shared_ = std::make_shared<Writer::Shared>(path, fd);
  try {
    writer->thread_ = startThread(writer->shared_);
  } catch (const std::system_error& e) {
    return MakeError("start access log writer: %v", e);
  }
  return writer;
}

Result<std::function<void()>> ReopenOnHangup(Writer& writer) {
  try {
    // A zero interval means no ticker, so the tick is never called.
    return signal::StartReloadLoop(
        std::chrono::nanoseconds(0), [] {}, [shared = writer.shared_] { requestReopen(*shared); });
  } catch (const std::system_error& e) {
    return MakeError("watch SIGHUP for the access log: %v", e);
  }
}

}  // namespace tarvel::accesslog
