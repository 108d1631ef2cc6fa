// A running io_context and a blocking loopback client for tests of the HTTP layer.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace tarvel::http::testing {

// An io_context run by two threads until the object goes.
class Runtime {
 public:
  Runtime() : work_(ioc_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ioc() { return ioc_; }

  // Runs a coroutine on a strand of the context, as the server runs a connection, and waits
  // for its result, at most 20 seconds. (What it starts on its executor, such as the upstream
  // client's body writer, must not run beside it on the other thread.)
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto f = boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(a),
                                   boost::asio::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return f.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The body of a raw response: what follows the blank line.
inline std::string bodyOf(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// A plain blocking connection that sends raw bytes and reads what comes back.
class RawClient {
 public:
  explicit RawClient(const std::string& hostPort) : socket_(ioc_) {
    const auto colon = hostPort.rfind(':');
    socket_.connect({boost::asio::ip::make_address(hostPort.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(hostPort.substr(colon + 1)))});
    timeval tv{10, 0};  // no test waits forever on a read
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void trySend(const std::string& bytes) {
    boost::system::error_code ignored;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
  }

  // Reads until `marker` has been seen (included), the peer closes, or 10 s pass.
  std::string readUntil(const std::string& marker) {
    while (pending_.find(marker) == std::string::npos) {
      if (!readMore()) break;
    }
    const auto at = pending_.find(marker);
    const std::size_t n = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  // Reads one whole response with a Content-Length or chunked body.
  std::string readResponse() {
    std::string head = readUntil("\r\n\r\n");
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length: "); at != std::string::npos) {
      const std::size_t len = std::stoul(lower.substr(at + 16));
      while (pending_.size() < len && readMore()) {
      }
      head += pending_.substr(0, len);
      pending_.erase(0, std::min(len, pending_.size()));
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::string size = readUntil("\r\n");
        head += size;
        if (size.empty()) break;
        const std::size_t n = std::stoul(size, nullptr, 16);
        if (n == 0) {
          for (std::string line = "x"; !line.empty() && line != "\r\n";) {
            line = readUntil("\r\n");
            head += line;
          }
          break;
        }
        while (pending_.size() < n + 2 && readMore()) {
        }
        head += pending_.substr(0, n + 2);
        pending_.erase(0, std::min(n + 2, pending_.size()));
      }
    }
    return head;
  }

  // True when the peer has closed the connection (reads end).
  bool closedByPeer() {
    while (readMore()) {
    }
    return eof_;
  }

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  // Plain recv: the receive time limit works there, not with Asio's blocking reads.
  bool readMore() {
    char buf[65536];
    ssize_t n;
    // With Asio on io_uring the kernel interrupts this thread to finish ring work it submitted,
    // and a socket with a receive time limit ends the call with EINTR instead of restarting it.
    do {
      n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace tarvel::http::testing
