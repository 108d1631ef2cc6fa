// The body of a streaming upload cut to its decoded length. The rest of the source is always
// read and thrown away: as soon as the last byte is passed on, or at the latest on Close, so
// that the connection stays usable and a trailer behind the payload gets read.
#pragma once

#include <cstdint>
#include <memory>

#include "http/body.h"

namespace tarvel::proxy {

// A source holding more than N bytes: the payload is longer than its declared length.
const http::error_code& PayloadTooLong();

class limitReaderWithDrain final : public http::Body {
 public:
  // `strict`: bytes found beyond N fail the read that passes the N-th byte, so a payload
  // longer than declared is never cut short silently (used where the source is the plain
  // payload, not the body as sent).
  limitReaderWithDrain(std::unique_ptr<http::Body> r, std::int64_t n, bool strict = false)
      : R(std::move(r)), N(n), strict_(strict) {}

  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) override;
  boost::asio::awaitable<http::error_code> Close() override;

  std::unique_ptr<http::Body> R;
  std::int64_t N;
  bool drained = false;

 private:
  // Reads R to its end; gives whether any byte was found.
  boost::asio::awaitable<bool> drain();

  bool strict_;
};

}  // namespace tarvel::proxy
