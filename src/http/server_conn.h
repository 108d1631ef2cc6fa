// One accepted connection: requests read one after another, each handed to the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/handler.h"
#include "http/head_budget.h"
#include "http/server.h"
#include "http/stream.h"
#include "http/watchdog.h"

namespace tarvel::http {

// What the server and a connection share.
struct ConnState {
  explicit ConnState(boost::asio::any_io_executor ex)
      : executor(ex), watch(std::make_shared<Watch>(std::move(ex), nullptr)) {}
  boost::asio::any_io_executor executor;  // the connection's strand
  std::atomic<bool> idle{true};           // waiting for the next request
  std::atomic<std::chrono::steady_clock::rep> idleSince{0};
  std::atomic<bool> closing{false};
  Stream* stream = nullptr;      // valid while the connection runs; only its strand touches it
  std::shared_ptr<Watch> watch;  // the time limit of whatever the connection waits for
};

// What every connection of a server uses.
struct ConnEnv {
  const Handler& handler;
  boost::asio::ssl::context* tls;
  const std::atomic<bool>& shuttingDown;
  const ServerOptions& options;
  HeadBudget& heads;
};

boost::asio::awaitable<void> ServeConnection(std::shared_ptr<ConnState> state, Stream stream,
                                             const ConnEnv& env);

}  // namespace tarvel::http
