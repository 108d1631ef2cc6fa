// A connection to the upstream as the client keeps it, and the time limit of one wait on it.
// Internal to the upstream client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/stream.h"
#include "http/watchdog.h"
#include "metrics/events.h"

namespace tarvel::http {

struct Conn {
  Conn(boost::asio::ip::tcp::socket s, std::shared_ptr<Watchdog> dog)
      : stream(std::move(s)),
        watch(std::make_shared<Watch>(stream.get_executor(), &stream)),
        watchdog(std::move(dog)) {
    watchdog->Add(watch);
    metrics::Move(metrics::Level::kUpstreamConnections, 1);
  }
  ~Conn() {
    SetIdle(false);
    TallyBytes();
    metrics::Move(metrics::Level::kUpstreamConnections, -1);
    watch->Detach();
    watchdog->Remove(watch);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Stream stream;
  std::shared_ptr<Watch> watch;  // armed while an answer is awaited
  std::shared_ptr<Watchdog> watchdog;
  boost::beast::flat_buffer buf;
  std::string key;
  std::chrono::steady_clock::time_point idleSince;
  bool reused = false;
  bool idle = false;  // kept in the pool

  void SetIdle(bool now) {
    if (now == idle) return;
    idle = now;
    metrics::Move(metrics::Level::kUpstreamIdle, now ? 1 : -1);
  }

  // Adds what the connection moved since the last call to the upstream byte counts.
  void TallyBytes() {
    metrics::Add(metrics::Count::kUpstreamBytesOut, stream.BytesWritten() - tallied.written);
    metrics::Add(metrics::Count::kUpstreamBytesIn, stream.BytesRead() - tallied.read);
    tallied = {stream.BytesRead(), stream.BytesWritten()};
  }

 private:
  struct {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
  } tallied;
};

// Cancels the socket's operations when time is up, unless disarmed first.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit,
           boost::asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>()), timer_(ex, limit) {
    timer_.async_wait([st = state_, &socket](boost::system::error_code ec) {
      if (!ec && !st->disarmed) {
        st->expired = true;
        socket.cancel();
      }
    });
  }
  ~Deadline() { Disarm(); }
  void Disarm() {
    state_->disarmed = true;
    timer_.cancel();
  }
  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool disarmed = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

// "host:port", with brackets around an IPv6 host.
inline std::string HostPort(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos && host.front() != '[';
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

}  // namespace tarvel::http
