// Decoding of the aws-chunked bodies that clients send: the chunk framing, chunk signatures
// and trailer are taken off, so that only the plain payload is signed again for the upstream.
// The client's signatures are never checked.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "http/body.h"
#include "http/header.h"

namespace tarvel::signer {

// Malformed aws-chunked framing; every message starts with "aws-chunked: ".
enum class ChunkedErrc {
  kBadChunkSize = 1,    // chunk size missing or not hexadecimal
  kChunkTooLarge,       // chunk size above kMaxChunkSize
  kLineTooLong,         // chunk header or trailer line above kMaxLineLength
  kBadChunkSignature,   // chunk-signature missing, malformed, or present where none belongs
  kMissingCrlf,         // a chunk header or chunk data not ended by CRLF
  kTruncated,           // the body ends before its framing does
  kTrailingBytes,       // bytes after the end of the framing
  kBadTrailerLine,      // a trailer line without a colon or with a bad name
  kUnannouncedTrailer,  // a trailer field not named in X-Amz-Trailer
  kDuplicateTrailer,    // a trailer field sent twice
  kMissingTrailer,      // a field named in X-Amz-Trailer never sent
  kBadTrailerValue,     // a value whose length differs from the one fixed for its name
  kBadTrailerSignature  // trailer signature missing, malformed or where none belongs
};

const boost::system::error_category& ChunkedCategory();
boost::system::error_code make_error_code(ChunkedErrc e);

// What X-Amz-Content-Sha256 says about the body's framing.
enum class AwsChunkedMode {
  kSigned,           // chunk signatures, no trailer (HMAC or ECDSA)
  kSignedTrailer,    // chunk signatures, then trailer fields and a trailer signature
  kUnsignedTrailer,  // bare chunk sizes, then trailer fields
};

// The mode of a streaming marker; nothing for any other value (a plain or unsigned payload).
std::optional<AwsChunkedMode> AwsChunkedModeOf(std::string_view contentSha256);

// The trailer field names a request announces in X-Amz-Trailer (every value, comma-separated),
// lower case, in order; empty items are skipped. Fails on an item that is not a token, or on a
// name given twice.
Result<std::vector<std::string>> AnnouncedTrailerNames(const http::Header& request);

// The length of a trailer value known before the body: the base64 of each checksum algorithm.
std::optional<std::size_t> TrailerValueLength(std::string_view name);

// The trailer set to frame a decoded upload with: each announced name holds a placeholder of
// its value's fixed length, which the decoder replaces with the client's value, so that the
// framed length declared before the body is right. Fails for a name whose length is not known.
Result<std::shared_ptr<http::Header>> PendingTrailer(const std::vector<std::string>& names);

class ChunkedDecoder : public http::Body {
 public:
  static constexpr std::size_t kMaxChunkSize = 16 << 20;
  static constexpr std::size_t kMaxLineLength = 4096;  // without its line end
  // Large: each read from the client is a syscall and often a wait in the event loop, which
  // cost more per byte than copying the payload out of this buffer.
  static constexpr std::size_t kReadAhead = 256 << 10;

  // `trailerNames` are the announced names (AnnouncedTrailerNames); each must arrive once in a
  // trailer mode, and none may in kSigned. Their values are Set into `trailer` as they are read,
  // so a placeholder of the right length may stand there until then; with a null `trailer` the
  // values are checked and dropped.
  ChunkedDecoder(std::unique_ptr<http::Body> source, AwsChunkedMode mode,
                 std::vector<std::string> trailerNames, std::shared_ptr<http::Header> trailer);

  // The plain payload. After a framing or source error every later call gives that error.
  boost::asio::awaitable<http::ReadResult> Read(std::span<char> dst) override;
  // Closes the source once; later calls give the first result.
  boost::asio::awaitable<http::error_code> Close() override;

 private:
  enum class State { kHeader, kData, kDataCrlf, kFinalCrlf, kTrailer, kEnd, kDone };

  std::size_t Buffered() const { return end_ - begin_; }
  // Reads from the source after the buffered bytes; false with error_ set when it cannot.
  boost::asio::awaitable<bool> Fill();
  // The next line in the buffer without its line end, or nothing when it is not complete yet.
  // Chunk header lines must end in CRLF; trailer lines may end in a bare LF.
  std::optional<std::string_view> TakeLine(bool bareLf);
  void Fail(http::error_code ec) { error_ = ec; }
  bool ParseChunkHeader(std::string_view line);
  bool ParseTrailerLine(std::string_view line);
  bool FinishTrailer();

  std::unique_ptr<http::Body> source_;
  AwsChunkedMode mode_;
  std::vector<std::string> trailerNames_;
  std::vector<bool> seen_;
  std::shared_ptr<http::Header> trailer_;

  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool sourceEnded_ = false;

  State state_ = State::kHeader;
  std::size_t remaining_ = 0;  // of the current chunk's data
  bool sawTrailerSignature_ = false;
  int emptyLines_ = 0;  // in a row, in the trailer
  bool extraCrlf_ = false;
  http::error_code error_;

  bool closed_ = false;
  http::error_code closeResult_;
};

}  // namespace tarvel::signer

template <>
struct boost::system::is_error_code_enum<tarvel::signer::ChunkedErrc> : std::true_type {};
