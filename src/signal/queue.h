// A queue of signals with room for one pending signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tarvel::signal {

class Queue {
 public:
  // Puts the signal in without waiting; false when one is already pending.
  bool TryPut(int sig);

  // Takes the pending signal, if any, without waiting.
  std::optional<int> TryReceive();

  // Waits for a signal; nothing when a stop is requested first.
  std::optional<int> Receive(std::stop_token stop);

  // Waits for a signal until the deadline; nothing when the deadline passes or a stop is
  // requested first.
  std::optional<int> ReceiveUntil(std::chrono::steady_clock::time_point deadline,
                                  std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::optional<int> slot_;
};

}  // namespace tarvel::signal
