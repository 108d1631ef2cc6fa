/*
 * Turns a source body of declared length into aws-chunked text at the pace of its reader. Read
 * copies from the three parts of the current framed chunk and Lend hands them over; when none is
 * left, both call refill, which gathers payload into the one chunk buffer and has the subclass
 * write the text around it. The parts point into head_, chunkBuf_ and tail_, so refill may run
 * only once they are used up.
 */
#include "signer/chunk_framer.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "base/format.h"

namespace tarvel::signer {
namespace {

class FramingCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarvel.signer"; }
  std::string message(int) const override { return "http: ContentLength with Body length"; }
};

// Names of the trailer set once each, with the first value, when that is not empty.
template <class F>
void forEachTrailerLine(const http::Header& trailer, F f) {
  const auto& fields = trailer.Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Only the first entry of a name counts: when its value is empty, a later one of the same name
    // is not written either.
    const bool seen = std::any_of(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i),
                                  [&](const auto& g) { return g.name == fields[i].name; });
    if (!seen && !fields[i].value.empty()) f(fields[i].name, fields[i].value);
  }
}

}  // namespace

const http::error_code& ContentLengthMismatch() {
  // An error_code keeps a pointer to its category, so the category must outlive every copy handed
  // out.
  static const FramingCategory category;
  static const http::error_code ec(1, category);
  return ec;
}

int hexDigits(std::int64_t n) {
  // Starts at one because zero is still written as one digit; 65536 is shifted four times and
  // gives 5, for 10000.
  int d = 1;
  while (n >= 16) {
    n >>= 4;
    ++d;
  }
  return d;
}

std::int64_t trailerLinesLength(const http::Header& trailer) {
  std::int64_t n = 0;
  forEachTrailerLine(trailer, [&](std::string_view name, std::string_view value) {
    // The 2 stands for the colon and the newline that appendTrailerLines writes; change both
    // together, or the computed length no longer matches the text.
    n += static_cast<std::int64_t>(name.size() + value.size() + 2);
  });
  return n;
}

void appendTrailerLines(std::string& out, const http::Header& trailer) {
  forEachTrailerLine(trailer, [&](std::string_view name, std::string_view value) {
    for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out.append(":").append(value).append("\n");
  });
}

// totalChunks_ counts the data chunks, rounded up, and the empty final one: 65536 bytes give 2,
// and 65537 give 3 with a lastChunkSize_ of 1.
ChunkFramer::ChunkFramer(std::unique_ptr<http::Body> base, std::int64_t contentLen,
                         std::shared_ptr<http::Header> trailer)
    : source_(std::move(base)),
      contentLen_(contentLen),
      chunkBuf_(std::make_unique_for_overwrite<char[]>(kChunkSize)),
      totalChunks_((contentLen + kChunkSize - 1) / kChunkSize + 1),
      lastChunkSize_(contentLen % kChunkSize),
      trailer_(std::move(trailer)) {
  head_.reserve(128);
  tail_.reserve(128);
}

boost::asio::awaitable<http::ReadResult> ChunkFramer::Read(std::span<char> dst) {
  if (closed_) co_return http::ReadResult{0, boost::asio::error::bad_descriptor};
  std::size_t n = 0;
  while (n < dst.size()) {
    if (!framed()) {
      // What is framed goes out rather than wait for the source.
      if (done_ || n > 0) break;
      if (const http::error_code ec = co_await refill()) co_return http::ReadResult{0, ec};
      continue;
    }
    auto& part = parts_[part_];
    const std::size_t k = std::min(dst.size() - n, part.size());
    if (k > 0) std::memcpy(dst.data() + n, part.data(), k);
    n += k;
    part = part.subspan(k);
    if (part.empty()) ++part_;
  }
  // With room in dst, nothing copied means done_ is set; an empty dst gets a plain zero-byte
  // result instead of the end.
  if (n == 0 && !dst.empty()) co_return http::ReadResult{0, http::End()};
  co_return http::ReadResult{n, {}};
}

boost::asio::awaitable<std::optional<http::Lent>> ChunkFramer::Lend() {
  http::Lent lent;
  if (closed_) {
    lent.ec = boost::asio::error::bad_descriptor;
    co_return lent;
  }
  if (!framed()) {
    if (done_) {
      lent.ec = http::End();
      co_return lent;
    }
    if ((lent.ec = co_await refill())) co_return lent;
  }
  // Lent parts count as used at once, so the caller must be finished with them before the next
  // Read or Lend, which may refill the same buffers.
  for (; framed(); ++part_) {
    if (!parts_[part_].empty()) lent.parts[lent.count++] = parts_[part_];
  }
  co_return lent;
}

boost::asio::awaitable<http::error_code> ChunkFramer::refill() {
  head_.clear();
  tail_.clear();
  chunkBufLen_ = 0;
  for (;;) {
    // After the source has ended, its stored end code replaces a read: data that arrived with the
    // end goes out first, and the next call frames the final chunk.
    http::ReadResult r{0, baseEnd_};
    if (!baseEnd_) {
      r = co_await source_->Read(
          std::span<char>(chunkBuf_.get() + chunkBufLen_, kChunkSize - chunkBufLen_));
      if (http::IsEnd(r.ec)) baseEnd_ = r.ec;
    }
    // An error beside the last bytes must not be lost behind a chunk that they complete.
    if (r.ec && !http::IsEnd(r.ec)) co_return r.ec;
    if (r.n > 0) {
      chunkBufLen_ += r.n;
      bytesRead_ += static_cast<std::int64_t>(r.n);
      const auto len = static_cast<std::int64_t>(chunkBufLen_);
      // The second test cuts the short last data chunk without waiting for the source's end. With
      // 70000 declared bytes, totalChunks_ is 3, chunk 1 is cut at 65536 bytes and chunk 2 at
      // 4464.
      if (len == kChunkSize || (chunkNum_ == totalChunks_ - 1 && len == lastChunkSize_)) {
        frameChunk(chunkBufLen_, true);
        setParts(chunkBufLen_);
        ++chunkNum_;
        co_return http::error_code{};
      }
    }
    if (http::IsEnd(r.ec)) {
      done_ = true;
      // Data chunks may already have gone out by now, but on a mismatch the final chunk is not
      // framed, so the output does not look complete.
      if (bytesRead_ != contentLen_) {
        errorText_ = Format("http: ContentLength=%d with Body length %d", contentLen_, bytesRead_);
        co_return ContentLengthMismatch();
      }
      frameChunk(0, !hasTrailer());
      if (hasTrailer()) frameTrailer(*trailer_);
      setParts(0);
      ++chunkNum_;
      co_return http::error_code{};
    }
  }
}

// Call this after all framing: appending to head_ or tail_ can reallocate them and would leave the
// spans dangling.
void ChunkFramer::setParts(std::size_t n) {
  parts_ = {std::span<const char>(head_), std::span<const char>(chunkBuf_.get(), n),
            std::span<const char>(tail_)};
  part_ = 0;
}

boost::asio::awaitable<http::error_code> ChunkFramer::Close() {
  closed_ = true;
  co_return co_await source_->Close();
}

}  // namespace tarvel::signer
