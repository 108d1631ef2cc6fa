/*
 * Makes system calls directly on the socket beneath Asio: one for prompt acknowledgement, one for
 * a gathered write that never waits.
 */
#include "http/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace tarvel::http {

void Stream::armQuickAck() {
  const int one = 1;
  // A failure only costs the delay this avoids.
  (void)::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

std::size_t Stream::WriteNow(std::span<const boost::asio::const_buffer> parts,
                             boost::system::error_code& ec) {
  ec = {};
  // Zero with ec clear means nothing was taken, just as for a full socket below.
  if (tls_ || parts.size() > kMaxWriteNowParts) return 0;
  iovec iov[kMaxWriteNowParts];
  std::size_t n = 0;
  for (const auto& p : parts) {
    if (p.size() == 0) continue;
    iov[n].iov_base = const_cast<void*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  if (n == 0) return 0;
  // Restarts the count as async_write_some does, so the second read from here arms the quick
  // acknowledgement again.
  readsSinceWrite_ = 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    // MSG_DONTWAIT: the socket's own mode is Asio's business.
    const ssize_t r = ::sendmsg(socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      // Counted by hand, since no Tallied handler runs here. The count may fall short of the
      // parts' total.
      bytesWritten_ += static_cast<std::uint64_t>(r);
      return static_cast<std::size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace tarvel::http
