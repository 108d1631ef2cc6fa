#include "base/async_mutex.h"

namespace tarvel {

bool AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::enqueue(std::unique_ptr<Waiter> w) {
  {
    std::lock_guard lock(mu_);
    if (locked_) {
      waiters_.push_back(std::move(w));
      return;
    }
    locked_ = true;
  }
  // Posted, not called: a handler must not run inside its own initiation.
  w->Resume();
}

void AsyncMutex::Unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->Resume();
}

}  // namespace tarvel
