// The exit endpoint: a request answered at once, and a task that shuts the server down
// gracefully. The handler never waits for the task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/handler.h"
#include "http/server.h"

namespace tarvel::cmd {

inline constexpr std::chrono::seconds kShutdownLimit{5};

// Holds no signal: a send succeeds only while the receiver waits.
class ShutdownQueue {
 public:
  explicit ShutdownQueue(boost::asio::io_context& ioc) : ioc_(ioc), timer_(ioc) {}

  // From any thread; false when nobody waits (the signal is dropped).
  bool TrySend();
  // On the queue's loop; one receiver at a time.
  boost::asio::awaitable<void> Receive();

 private:
  boost::asio::io_context& ioc_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> waiting_{false};
};

// 202 "Shutting down...", flushed, then one signal offered to the queue.
boost::asio::awaitable<void> exitHandler(ShutdownQueue& q, http::ResponseWriter& w);

// Waits for a signal, shuts the server down within the limit; on success calls done and ends.
// A shutdown that overruns is reported and the task waits again.
boost::asio::awaitable<void> shutdownTask(ShutdownQueue& q, http::Server& server,
                                          std::chrono::milliseconds limit,
                                          std::function<void(bool completed)> done);

}  // namespace tarvel::cmd
