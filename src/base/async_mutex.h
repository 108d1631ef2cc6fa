// A lock for coroutines. A waiter is suspended, not its thread: the holder may await a network
// call while other coroutines of the same event loop wait for the lock, which a blocking mutex
// would turn into a deadlock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvel {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool TryLock();

  // Holds the lock when it returns. Waiters are served first come, first served, each resumed
  // on its own executor.
  boost::asio::awaitable<void> Lock();

  // Hands the lock straight to the first waiter, if any, so no newcomer can overtake it.
  void Unlock();

  // Runs f, which must not block, while nobody holds the lock, without taking it: readers of
  // what the lock guards do not turn each other away. False, f not run, when it is held.
  template <class F>
  bool IfUnlocked(F&& f) {
    std::lock_guard lock(mu_);
    if (locked_) return false;
    f();
    return true;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Resume() = 0;
  };
  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void Resume() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };

  // Queues the waiter, or resumes it at once when the lock has become free.
  void enqueue(std::unique_ptr<Waiter> w);

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

inline boost::asio::awaitable<void> AsyncMutex::Lock() {
  if (TryLock()) co_return;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        using Handler = decltype(handler);
        enqueue(std::make_unique<WaiterFor<Handler>>(std::move(handler)));
      },
      boost::asio::use_awaitable);
}

// Releases the lock when it goes, also when a coroutine frame is destroyed mid-way.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { m_->Unlock(); }

 private:
  AsyncMutex* m_;
};

}  // namespace tarvel
