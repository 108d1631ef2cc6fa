/*
 * Tests Listen with real signals sent to its own process: each queue gets its own copy, and an
 * idle queue holds up no other. The death tests check the default action of signals nobody
 * subscribed to, which needs a process of its own.
 */
#include "signal/signal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace tarvel::signal {
namespace {

using namespace std::chrono_literals;

std::optional<int> receiveWithin(Queue& q, std::chrono::seconds limit) {
  return q.ReceiveUntil(std::chrono::steady_clock::now() + limit, {});
}

TEST(Listen, EveryQueueReceivesEachSighupOnce) {
  auto a = Listen({SIGHUP});
  auto b = Listen({SIGHUP});
  ASSERT_NE(a, b);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(receiveWithin(*a, 10s), SIGHUP);
  EXPECT_EQ(receiveWithin(*b, 10s), SIGHUP);
  // Gives a wrongly repeated delivery time to arrive before the queues are checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->TryReceive(), std::nullopt);
  EXPECT_EQ(b->TryReceive(), std::nullopt);
}

TEST(Listen, StoppedReadersDoNotStallOthers) {
  auto neverRead = Listen({SIGHUP});
  Listen({SIGHUP});  // let go of at once, like a loop that ended
  auto live = Listen({SIGHUP});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    // Reading before the next kill keeps the single slot of live free. neverRead keeps one signal
    // out of the three.
    EXPECT_EQ(receiveWithin(*live, 10s), SIGHUP) << "signal " << i;
  }
  EXPECT_EQ(neverRead->TryReceive(), SIGHUP);
  EXPECT_EQ(neverRead->TryReceive(), std::nullopt);
}

// Each death test runs in a fresh process, where nothing has called Listen yet.
class ListenDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary anew for the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ListenDeathTest, WithoutListenerSighupEndsProcess) {
  EXPECT_EXIT(
      {
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(10s);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST_F(ListenDeathTest, LaterListenDoesNotWidenSubscription) {
  EXPECT_EXIT(
      {
        auto hup = Listen({SIGHUP});
        auto usr = Listen({SIGUSR1});
        ::kill(::getpid(), SIGHUP);
        if (receiveWithin(*usr, 10s) != SIGHUP) std::_Exit(3);
        ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(10s);
      },
      ::testing::KilledBySignal(SIGUSR1), "");
}

}  // namespace
}  // namespace tarvel::signal
