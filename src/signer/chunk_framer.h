// The reading side shared by both aws-chunked framings: gathers the plain payload of a source
// body into 64 KiB chunks, has each framed by the subclass, ends with the final chunk and the
// trailer, and checks the payload length. The chunk array and the output buffer are allocated
// once per body and reused for every chunk.
#pragma once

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
  // Closes the source body; may be called more than once.
  boost::asio::awaitable<http::error_code> Close() override;

  // Set once the length check has failed.
  const std::string& ErrorText() const { return errorText_; }

 protected:
  ChunkFramer(std::unique_ptr<http::Body> base, std::int64_t contentLen,
              std::shared_ptr<http::Header> trailer);

  // Appends to out() the chunk of the first n bytes of chunk(), with its closing CRLF if asked.
  virtual void frameChunk(std::size_t n, bool crlf) = 0;
  // Appends the trailer that follows the final chunk.
  virtual void frameTrailer(const http::Header& trailer) = 0;

  std::string& out() { return buf_; }
  const char* chunk() const { return chunkBuf_.get(); }

 private:
  boost::asio::awaitable<http::error_code> refill();
  bool hasTrailer() const { return trailer_ && !trailer_->Empty(); }

  std::unique_ptr<http::Body> source_;
  std::int64_t contentLen_;
  std::int64_t bytesRead_ = 0;
  std::string buf_;
  std::size_t pos_ = 0;  // read position in buf_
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
