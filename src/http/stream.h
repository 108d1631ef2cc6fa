// A TCP connection that may carry TLS, usable wherever Asio and Beast expect a stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tarvel::http {

// A completion handler that adds the bytes an operation moved to a total first. It keeps the
// wrapped handler's executor, allocator and cancellation slot (the associator below).
template <class Handler>
struct Tallied {
  Handler handler;
  std::uint64_t* total;

  void operator()(boost::system::error_code ec, std::size_t n) {
    *total += n;
    std::move(handler)(ec, n);
  }
};

class Stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;
  using TLS = boost::asio::ssl::stream<tcp::socket>;

  explicit Stream(tcp::socket socket) : tcp_(std::move(socket)) {}

  // From now on every byte goes through TLS over the socket.
  TLS& StartTLS(boost::asio::ssl::context& ctx) {
    tls_ = std::make_unique<TLS>(std::move(*tcp_), ctx);
    tcp_.reset();
    return *tls_;
  }

  bool IsTLS() const { return tls_ != nullptr; }
  TLS* tls() { return tls_.get(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  executor_type get_executor() { return socket().get_executor(); }

  // The second read after a write first has the kernel acknowledge at once. A peer that writes
  // an answer's head and body apart (Nagle on) holds the body until the head is acknowledged,
  // and on a kept connection Linux delays that acknowledgement up to 40 ms: each write of ours
  // puts it back in that mode, and only a write does. Setting TCP_QUICKACK sends the held
  // acknowledgement at once and leaves the mode until the next write. The first read after a
  // write needs nothing (the write carried every acknowledgement owed): an answer that arrives
  // in one read costs no extra system call, a longer one a single call.
  void SetQuickAck(bool on) { quickAck_ = on; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (quickAck_ && ++readsSinceWrite_ == 2) armQuickAck();
          Tallied<decltype(handler)> tallied{std::move(handler), &bytesRead_};
          if (tls_) {
            tls_->async_read_some(b, std::move(tallied));
          } else {
            tcp_->async_read_some(b, std::move(tallied));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          readsSinceWrite_ = 0;
          Tallied<decltype(handler)> tallied{std::move(handler), &bytesWritten_};
          if (tls_) {
            tls_->async_write_some(b, std::move(tallied));
          } else {
            tcp_->async_write_some(b, std::move(tallied));
          }
        },
        token, buffers);
  }

  // Writes what a plain socket takes without waiting and returns the count (0 when it takes
  // nothing now); not for TLS. Only while no other write is under way.
  static constexpr std::size_t kMaxWriteNowParts = 8;
  std::size_t WriteNow(std::span<const boost::asio::const_buffer> parts,
                       boost::system::error_code& ec);

  // Bytes read and written so far, after TLS: what the peer's HTTP sent and received.
  std::uint64_t BytesRead() const { return bytesRead_; }
  std::uint64_t BytesWritten() const { return bytesWritten_; }

  // Closes at once; pending operations end with operation_aborted.
  void Close() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

 private:
  void armQuickAck();

  std::optional<tcp::socket> tcp_;
  std::unique_ptr<TLS> tls_;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bytesWritten_ = 0;
  bool quickAck_ = false;
  std::uint32_t readsSinceWrite_ = 0;
};

}  // namespace tarvel::http

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, tarvel::http::Tallied<Handler>, Default>
    : Associator<Handler, Default> {
  static typename Associator<Handler, Default>::type get(
      const tarvel::http::Tallied<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const tarvel::http::Tallied<Handler>& h, const Default& d) noexcept
      -> decltype(Associator<Handler, Default>::get(h.handler, d)) {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
