#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify/notify.h"
#include "notify/reloads.h"
#include "notify/watchdog.h"
#include "signal/reload_observer.h"
#include "support/notify_socket.h"

namespace tarvel::notify {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The service manager's socket, named by NOTIFY_SOCKET while it lives. Set up before any thread
// that sends starts, and gone after they end: the environment is not safe to change beside them.
class ManagerSocket : public testing::NotifySocket {
 public:
  ManagerSocket() { ::setenv("NOTIFY_SOCKET", path().c_str(), 1); }
  ~ManagerSocket() { ::unsetenv("NOTIFY_SOCKET"); }

  std::optional<std::string> Receive(std::chrono::milliseconds within = 5s) {
    return NotifySocket::Receive(within);
  }
};

std::chrono::microseconds monotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

TEST(Messages, EachStateAsTheManagerReadsIt) {
  ManagerSocket manager;
  const struct {
    boost::system::error_code (*send)();
    std::string message;
  } cases[] = {{Ready, "READY=1"}, {Stopping, "STOPPING=1"}, {WatchdogPing, "WATCHDOG=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(c.send());
    EXPECT_EQ(manager.Receive(), c.message);
  }

  // The reload carries the monotonic time at which it was sent.
  const auto before = monotonicNow();
  EXPECT_FALSE(Reloading());
  const auto after = monotonicNow();
  const auto message = manager.Receive();
  ASSERT_TRUE(message);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(message->substr(0, prefix.size()), prefix);
  const auto sent = std::chrono::microseconds(std::stoll(message->substr(prefix.size())));
  EXPECT_LE(before, sent);
  EXPECT_LE(sent, after);
  EXPECT_EQ(ReloadingMessage(42us), "RELOADING=1\nMONOTONIC_USEC=42");

  // The environment stays for later messages.
  EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST(Messages, NothingWithoutSocketAndAnErrorForAMissingOne) {
  std::optional<ManagerSocket> manager(std::in_place);
  ::unsetenv("NOTIFY_SOCKET");
  ReportReloads();
  for (auto send : {Ready, Reloading, Stopping, WatchdogPing}) EXPECT_FALSE(send());
  signal::ReportReload(true);
  signal::ReportReload(false);
  signal::ObserveReloads(nullptr);
  EXPECT_EQ(manager->Receive(100ms), std::nullopt);
  manager.reset();

  // A socket that is named but gone is a failure the caller gets to see.
  ::setenv("NOTIFY_SOCKET", "/tmp/tarvel-notify-none/notify.sock", 1);
  EXPECT_TRUE(Ready());
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(WatchdogInterval, FromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string name;
    bool socket;
    const char* usec;  // nullptr: unset
    std::string pid;   // "": unset
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"set", true, "100000", "", 100ms},
      {"for this process", true, "3000000", self, 3s},
      {"for another process", true, "100000", "1", std::nullopt},
      {"unset", true, nullptr, "", std::nullopt},
      {"malformed", true, "soon", "", std::nullopt},
      {"zero", true, "0", "", std::nullopt},
      {"no manager listening", false, "100000", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ManagerSocket> manager;
    if (c.socket) manager.emplace();
    if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    EXPECT_EQ(WatchdogInterval(), c.want);
    EXPECT_EQ(WatchdogInterval(), c.want) << "the environment is kept";
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
}

// "R" for reloading, "r" for ready.
std::string track(std::string_view observed) {
  std::string sent;
  ReloadTracker tracker([&] { sent += 'R'; }, [&] { sent += 'r'; });
  for (char c : observed) tracker.Observe(c == '+');
  return sent;
}

TEST(ReloadTracker, FirstBeginAndLastEnd) {
  EXPECT_EQ(track("+-"), "Rr");
  EXPECT_EQ(track("++--"), "Rr");
  EXPECT_EQ(track("++-+--"), "Rr");
  EXPECT_EQ(track("+-+-"), "RrRr");
  EXPECT_EQ(track("-+-"), "Rr") << "an end without a beginning is ignored";
  EXPECT_EQ(track("++-"), "R") << "one still in progress";
}

TEST(ReloadTracker, OverlappingThreadsAlternate) {
  std::string sent;  // written under the tracker's lock only
  ReloadTracker tracker([&] { sent += 'R'; }, [&] { sent += 'r'; });
  {
    std::vector<std::jthread> loops;
    for (int i = 0; i < 3; ++i) {
      loops.emplace_back([&tracker] {
        for (int j = 0; j < 300; ++j) {
          tracker.Observe(true);
          tracker.Observe(false);
        }
      });
    }
  }
  ASSERT_FALSE(sent.empty());
  ASSERT_EQ(sent.size() % 2, 0u) << sent;
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], i % 2 ? 'r' : 'R') << sent;
}

TEST(ReloadTracker, ReloadLoopsReportToTheManager) {
  ManagerSocket manager;
  ReportReloads();
  signal::ReportReload(true);
  signal::ReportReload(true);
  signal::ReportReload(false);
  signal::ReportReload(false);
  signal::ObserveReloads(nullptr);
  const auto reloading = manager.Receive();
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  EXPECT_EQ(manager.Receive(), "READY=1");
  EXPECT_EQ(manager.Receive(100ms), std::nullopt);
}

TEST(AllRecent, EveryLoopWithinTheLimit) {
  const Clock::time_point now{1h};
  const struct {
    std::vector<Clock::time_point> last;
    bool want;
  } cases[] = {
      {{now, now - 50ms}, true},
      // The limit itself still counts.
      {{now, now - 100ms}, true},
      {{now, now - 101ms, now}, false},
      {{now - 1s}, false},
      {{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AllRecent(c.last, now, 100ms), c.want);
}

// Event loops, each run on a thread of its own.
class Loops {
 public:
  // With `keep`, a loop runs until stopped; without, until it has nothing left to do.
  Loops(std::size_t n, bool keep) {
    for (std::size_t i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      if (keep) guards_.push_back(asio::make_work_guard(*loops_.back()));
    }
  }
  ~Loops() { Stop(); }

  std::vector<asio::io_context*> Pointers() {
    std::vector<asio::io_context*> out;
    for (auto& l : loops_) out.push_back(l.get());
    return out;
  }
  asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

  void Run() {
    for (auto& l : loops_) {
      std::packaged_task<void()> run([l = l.get()] { l->run(); });
      ended_.push_back(run.get_future());
      threads_.emplace_back(std::move(run));
    }
  }
  // Whether every loop's run has returned by the deadline.
  bool Ended(std::chrono::steady_clock::time_point deadline) {
    for (auto& e : ended_) {
      if (e.wait_until(deadline) != std::future_status::ready) return false;
    }
    return true;
  }
  void Stop() {
    guards_.clear();
    for (auto& l : loops_) l->stop();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::future<void>> ended_;
  std::vector<std::jthread> threads_;
};

TEST(Watchdog, PingsWhileEveryLoopTicksAndNotWhileOneIsStuck) {
  ManagerSocket manager;
  Loops loops(2, true);
  auto watchdog = StartWatchdog(loops.Pointers(), 100ms);
  loops.Run();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");

  std::promise<void> entered, release;
  asio::post(loops[1], [&entered, released = release.get_future()] {
    entered.set_value();
    released.wait_for(10s);  // bounded, should the test end early
  });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  const auto stuck = std::chrono::steady_clock::now();
  // Pings decided before the stuck loop was a whole interval behind may still come.
  manager.ReceiveAllBy(stuck + 300ms);
  EXPECT_EQ(manager.ReceiveAllBy(stuck + 800ms), std::vector<std::string>{});

  release.set_value();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1") << "pings come back with the loop";
  watchdog.Stop();
  loops.Stop();
}

TEST(Watchdog, StopEndsTheTicking) {
  ManagerSocket manager;
  Loops loops(3, false);  // each run returns once its timer is gone
  auto watchdog = StartWatchdog(loops.Pointers(), 100ms);
  loops.Run();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  watchdog.Stop();
  EXPECT_TRUE(loops.Ended(std::chrono::steady_clock::now() + 10s));
  // The same for a watchdog replaced by an empty one.
  Loops more(2, false);
  watchdog = StartWatchdog(more.Pointers(), 100ms);
  more.Run();
  EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
  watchdog = Watchdog();
  EXPECT_TRUE(more.Ended(std::chrono::steady_clock::now() + 10s));

  // Without an interval there is nothing to tick.
  Loops idle(1, false);
  watchdog = StartWatchdog(idle.Pointers(), 0us);
  idle.Run();
  EXPECT_TRUE(idle.Ended(std::chrono::steady_clock::now() + 10s));
}

TEST(Watchdog, LoopsStoppedOrGoneFirst) {
  ManagerSocket manager;
  {
    // Like the gateway: the loops are stopped, then the watchdog goes, then the loops.
    Loops loops(2, true);
    auto watchdog = StartWatchdog(loops.Pointers(), 100ms);
    loops.Run();
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    loops.Stop();
  }
  {
    // The loops go first, taking the timers along; stopping afterwards finds nothing.
    std::optional<Loops> loops(std::in_place, 2, true);
    auto watchdog = StartWatchdog(loops->Pointers(), 100ms);
    loops->Run();
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    loops.reset();
    watchdog.Stop();
  }
  {
    // Loops that never ran.
    Loops loops(2, true);
    auto watchdog = StartWatchdog(loops.Pointers(), 100ms);
  }
}

}  // namespace
}  // namespace tarvel::notify
