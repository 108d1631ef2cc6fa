/*
 * Sends real SIGHUPs to its own process and checks that the reload loop runs the reload, with the
 * observer called before and after it. The callbacks record into Events, where the test thread
 * waits for them.
 */
#include "signal/reload_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "signal/reload_observer.h"

namespace tarvel::signal {
namespace {

using namespace std::chrono_literals;

// What the loop and the observer did, in order, from the loop's thread.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after 10s and returns what has arrived, so a missing event fails the comparison
    // instead of hanging.
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(ReloadLoop, HangupIsReportedAroundTheReload) {
  Events events;
  ObserveReloads([&events](bool started) { events.Add(started ? "begin" : "end"); });
  const auto stop = StartReloadLoop(
      0ns, [] {}, [&events] { events.Add("reload"); });
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(events.WaitFor(3), (std::vector<std::string>{"begin", "reload", "end"}));
  stop();
  // The observer is global and refers to the local events, so it has to be cleared before the test
  // ends.
  ObserveReloads(nullptr);

  // Without an observer the reload still happens.
  Events plain;
  const auto stopPlain = StartReloadLoop(
      0ns, [] {}, [&plain] { plain.Add("reload"); });
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(plain.WaitFor(1), (std::vector<std::string>{"reload"}));
  stopPlain();
}

}  // namespace
}  // namespace tarvel::signal
