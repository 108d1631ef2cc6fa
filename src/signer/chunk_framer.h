// The reading side shared by both aws-chunked framings: gathers the plain payload of a source
// body into 64 KiB chunks, has each framed by the subclass, ends with the final chunk and the
// trailer, and checks the payload length. A framed chunk is three parts: the text before the
// data, the data where it was read to, and the text after it; a writer that borrows them
// (Lend) sends the payload without a copy. The chunk array is allocated once per body and
// reused for every chunk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "http/body.h"
#include "http/header.h"

namespace tarvel::signer {

inline constexpr std::int64_t kChunkSize = 64 * 1024;

// The error of a source body whose length is not the declared payload length; the full text
// ("http: ContentLength=%d with Body length %d") is ChunkFramer::ErrorText().
const http::error_code& ContentLengthMismatch();

// Number of lower-case hex digits of n (n >= 0).
int hexDigits(std::int64_t n);

// Entries of the trailer set that are written: one line per name with a non-empty first value
// (an entry announced but not yet filled holds the empty text).
std::int64_t trailerLinesLength(const http::Header& trailer);
void appendTrailerLines(std::string& out, const http::Header& trailer);

class ChunkFramer : public http::Body {
 public:
  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) final;
  // The rest of the framed chunk, framing the next one first when none is left.
  boost::asio::awaitable<std::optional<http::Lent>> Lend() final;
  // Closes the source body; may be called more than once.
  boost::asio::awaitable<http::error_code> Close() override;

  // Set once the length check has failed.
  const std::string& ErrorText() const { return errorText_; }

 protected:
  ChunkFramer(std::unique_ptr<http::Body> base, std::int64_t contentLen,
              std::shared_ptr<http::Header> trailer);

  // Frames the chunk of the first n bytes of chunk(): appends the text before them to head(),
  // and their closing CRLF, if asked, to tail().
  virtual void frameChunk(std::size_t n, bool crlf) = 0;
  // Appends to tail() the trailer that follows the final chunk.
  virtual void frameTrailer(const http::Header& trailer) = 0;

  std::string& head() { return head_; }
  std::string& tail() { return tail_; }
  const char* chunk() const { return chunkBuf_.get(); }

 private:
  // Frames the next chunk; only once the parts of the one before are all gone.
  boost::asio::awaitable<http::error_code> refill();
  // The framed chunk of the first n bytes of the chunk array, all of it left.
  void setParts(std::size_t n);
  bool hasTrailer() const { return trailer_ && !trailer_->Empty(); }
  bool framed() const { return part_ < parts_.size(); }

  std::unique_ptr<http::Body> source_;
  std::int64_t contentLen_;
  std::int64_t bytesRead_ = 0;
  std::string head_;
  std::string tail_;
  // What is left of the framed chunk: head_, the data in chunkBuf_, tail_; from parts_[part_].
  std::array<std::span<const char>, 3> parts_{};
  std::size_t part_ = parts_.size();
  std::unique_ptr<char[]> chunkBuf_;
  std::size_t chunkBufLen_ = 0;
  bool done_ = false;
  std::int64_t chunkNum_ = 1;
  std::int64_t totalChunks_;
  std::int64_t lastChunkSize_;
  std::shared_ptr<http::Header> trailer_;
  http::error_code baseEnd_;  // the source body has ended; it is not read again
  bool closed_ = false;
  std::string errorText_;
};

}  // namespace tarvel::signer
