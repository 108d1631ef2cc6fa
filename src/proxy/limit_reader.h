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
  // `strict`: bytes found beyond N, or a source that fails after them (a decoder finding the
  // framing broken), fail the read that passes the N-th byte, so a payload that is not exactly
  // as declared is never passed on as complete (used where the source is the plain payload).
  limitReaderWithDrain(std::unique_ptr<http::Body> r, std::int64_t n, bool strict = false)
      : R(std::move(r)), N(n), strict_(strict) {}

  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) override;
  boost::asio::awaitable<http::error_code> Close() override;

  std::unique_ptr<http::Body> R;
  std::int64_t N;
  bool drained = false;

 private:
  // Reads R to its end. Strict: gives the source's error, or PayloadTooLong when bytes were
  // found; otherwise errors are ignored and nothing is given.
  boost::asio::awaitable<http::error_code> drain();

  bool strict_;
};

}  // namespace tarvel::proxy
