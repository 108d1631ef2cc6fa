/*
 * Holds at most one value under a mutex: a put succeeds only into an empty slot and wakes one
 * waiter, and each receive empties the slot as it returns the value, so a signal reaches one
 * reader.
 */
#include "signal/queue.h"

#include <utility>

namespace tarvel::signal {

bool Queue::TryPut(int sig) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = sig;
  }
  ready_.notify_one();
  return true;
}

std::optional<int> Queue::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

std::optional<int> Queue::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The predicate decides the result, so a signal already in the slot is returned even when a stop
  // has been requested.
  if (!ready_.wait(lock, stop, [this] { return slot_.has_value(); })) return std::nullopt;
  return std::exchange(slot_, std::nullopt);
}

std::optional<int> Queue::ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                       std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!ready_.wait_until(lock, stop, deadline, [this] { return slot_.has_value(); })) {
    return std::nullopt;
  }
  return std::exchange(slot_, std::nullopt);
}

}  // namespace tarvel::signal
