// The threads of this process, as Linux lists them: lets a test see that a background loop's
// thread has ended instead of guessing how long to wait for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace tarvel::testing {

inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Waits, a few seconds at most, until the process has at most `n` threads; whether it has.
// A joined thread may stay listed for a moment after the join returns.
inline bool WaitForThreadCount(std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ThreadCount() > n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvel::testing
