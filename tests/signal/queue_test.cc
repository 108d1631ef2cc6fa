/*
 * Checks that Queue holds one signal at most and that a blocked reader wakes for a signal, a
 * deadline or a stop.
 */
#include "signal/queue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace tarvel::signal {
namespace {

using namespace std::chrono_literals;

TEST(Queue, HoldsOnePendingSignal) {
  Queue q;
  EXPECT_TRUE(q.TryPut(SIGHUP));
  EXPECT_FALSE(q.TryPut(SIGHUP));
  EXPECT_EQ(q.TryReceive(), SIGHUP);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
}

TEST(Queue, WaitEndsOnDeadlineOrStop) {
  Queue q;
  // An empty stop token never fires, so only the deadline can end this wait.
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 10ms, {}), std::nullopt);

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(q.Receive(stop.get_token()), std::nullopt);
  stopper.join();
}

TEST(Queue, WaitingReaderGetsSignal) {
  Queue q;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    q.TryPut(SIGHUP);
  });
  // Ten seconds is just an upper bound; the signal comes after about 20ms.
  EXPECT_EQ(q.ReceiveUntil(std::chrono::steady_clock::now() + 10s, {}), SIGHUP);
  sender.join();
}

}  // namespace
}  // namespace tarvel::signal
