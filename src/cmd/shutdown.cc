/*
 * Carries a shutdown request from the exit endpoint to the task that stops the server. The handler
 * writes its reply and then offers a signal, which is accepted only while the task waits in
 * Receive. The two meet through an atomic flag and a timer that is set never to expire, so
 * cancelling it is what wakes the task.
 */
#include "cmd/shutdown.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "notify/notify.h"

namespace tarvel::cmd {

namespace asio = boost::asio;

bool ShutdownQueue::TrySend() {
  bool expected = true;
  // Of several concurrent senders one turns true into false and wakes the receiver; the others
  // find false and drop their signal.
  if (!waiting_.compare_exchange_strong(expected, false)) return false;
  // Runs after the receiver has suspended: it set the flag on this loop just before waiting.
  asio::post(ioc_, [this] { timer_.cancel(); });
  return true;
}

asio::awaitable<void> ShutdownQueue::Receive() {
  timer_.expires_at(asio::steady_timer::time_point::max());
  waiting_.store(true);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> exitHandler(ShutdownQueue& q, http::ResponseWriter& w) {
  static constexpr std::string_view kBody = "Shutting down...";
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  if (!co_await w.WriteHeader(202, static_cast<std::int64_t>(kBody.size()))) {
    if (!co_await w.Write(kBody)) co_await w.Finish();
  }
  // A failed write only cuts the reply short; the signal is offered regardless.
  q.TrySend();
}

asio::awaitable<void> shutdownTask(ShutdownQueue& q, http::Server& server,
                                   std::chrono::milliseconds limit,
                                   std::function<void(bool completed)> done) {
  for (;;) {
    co_await q.Receive();
    notify::Stopping();  // systemd: shutdown has begun (again, after an overrun)
    const auto ec = co_await server.Shutdown(limit);
    if (!ec) {
      done(true);
      co_return;
    }
    logger::Errorf("error during server shutdown: %v", ec.message());
    done(false);
  }
}

}  // namespace tarvel::cmd
