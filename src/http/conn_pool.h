// Idle upstream connections kept for reuse, per event loop and per scheme and authority, and
// the sweeper that closes those idle too long or closed by the peer. Internal to the upstream
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/url/url.hpp>

#include "http/upstream_conn.h"

namespace boost::asio {
class io_context;
}

namespace tarvel::http {

class ConnPool : public std::enable_shared_from_this<ConnPool> {
 public:
  ConnPool(boost::asio::io_context& ioc, std::chrono::milliseconds idleTimeout,
           std::size_t maxIdlePerHost)
      : ioc_(ioc), idleTimeout_(idleTimeout), maxIdlePerHost_(maxIdlePerHost) {}

  // A kept connection for `key`, checked; none when there is no usable one.
  std::unique_ptr<Conn> Take(const std::string& key);
  // Keeps a connection whose last answer ended exactly at its framing.
  void Put(std::unique_ptr<Conn> c);
  std::size_t Idle() const;

 private:
  bool sweep();
  void startSweeper();

  boost::asio::io_context& ioc_;
  const std::chrono::milliseconds idleTimeout_;
  const std::size_t maxIdlePerHost_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
  bool sweeping_ = false;  // a sweeper runs while connections are kept
};

// The pool key of a request: connections live in the event loop that dialled them. Shared: the
// same key serves every request to the same upstream from the same thread.
std::shared_ptr<const std::string> PoolKey(const boost::asio::any_io_executor& ex,
                                           const boost::urls::url& url, std::uint16_t port);

}  // namespace tarvel::http
