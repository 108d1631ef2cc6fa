// A message body as an asynchronous pull stream. Wrappers (length limits, signers, decoders)
// hold one body and read from it; none holds a whole body in memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarvel::http {

using boost::system::error_code;

struct ReadResult {
  std::size_t n = 0;
  error_code ec;  // End() at the end of the body, possibly beside the last bytes
};

// Bytes a body holds in buffers of its own, lent in order to a writer that sends them as they
// are (one scatter/gather write) instead of copying them out; valid until the next call on the
// body.
struct Lent {
  static constexpr std::size_t kMaxParts = 3;
  std::array<std::span<const char>, kMaxParts> parts{};
  std::size_t count = 0;
  error_code ec;  // End() once nothing is left, with no parts; any other error as for Read
};

// The error that marks the end of a body.
const error_code& End();
bool IsEnd(const error_code& ec);

class Body {
 public:
  virtual ~Body() = default;

  // Reads at most dst.size() bytes. An empty dst gives 0 bytes and no error.
  virtual boost::asio::awaitable<ReadResult> Read(std::span<char> dst) = 0;

  // The next bytes, lent: nothing from a body that does not lend, which is read with Read.
  // What is lent counts as read.
  virtual boost::asio::awaitable<std::optional<Lent>> Lend();

  // Ends the use of the body; the body may drain or drop what was not read.
  virtual boost::asio::awaitable<error_code> Close() = 0;
};

// A body that is already in memory: replies, tests.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<ReadResult> Read(std::span<char> dst) override;
  boost::asio::awaitable<error_code> Close() override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Reads a body to its end into memory; for tests and small documents only.
boost::asio::awaitable<std::pair<std::string, error_code>> ReadAll(Body& body,
                                                                   std::size_t chunk = 16384);

// The buffer a body is copied through to a writer, a piece at a time: a small body of known
// length (`contentLength` >= 0) needs no large one.
inline std::size_t CopyBufferSize(std::int64_t contentLength) {
  constexpr std::size_t kCopyBuffer = 64 << 10;
  return contentLength > 0
             ? std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(contentLength))
             : kCopyBuffer;
}

}  // namespace tarvel::http
