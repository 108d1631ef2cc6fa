/*
 * Strips aws-chunked framing from a body while it is being read and collects its trailer fields.
 * Read runs a state machine: header line, data and CRLF for each chunk, then after the zero-size
 * chunk either a last CRLF or the trailer lines, and at last the end of the source. A state that
 * lacks bytes asks Fill for more; a decoding error goes through Fail and is returned again by
 * later reads. The free functions prepare the decoder's inputs: the mode, the announced trailer
 * names and a trailer of known length. Signatures are checked here for their form, not their
 * value.
 */
#include "signer/chunked_decoder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <boost/asio/error.hpp>

#include "base/ascii.h"

namespace tarvel::signer {
namespace {

using http::error_code;
using http::ReadResult;

// An HMAC signature has 64 hex digits; an ECDSA P-256 one is the hex of a DER value of up to
// 72 bytes.
constexpr std::size_t kMinSignatureHex = 64;
constexpr std::size_t kMaxSignatureHex = 144;

// Below this a read goes through the read-ahead buffer rather than straight into the caller's.
constexpr std::size_t kDirectRead = 4096;

constexpr std::string_view kChunkSignature = "chunk-signature=";
constexpr std::string_view kTrailerSignature = "x-amz-trailer-signature";

class Category : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "aws-chunked"; }
  std::string message(int ev) const override {
    switch (static_cast<ChunkedErrc>(ev)) {
      case ChunkedErrc::kBadChunkSize:
        return "aws-chunked: chunk size missing or not hexadecimal";
      case ChunkedErrc::kChunkTooLarge:
        return "aws-chunked: chunk size above 16 MiB";
      case ChunkedErrc::kLineTooLong:
        return "aws-chunked: chunk header or trailer line longer than 4096 bytes";
      case ChunkedErrc::kBadChunkSignature:
        return "aws-chunked: chunk signature missing, malformed or unexpected";
      case ChunkedErrc::kMissingCrlf:
        return "aws-chunked: chunk header or data not followed by CRLF";
      case ChunkedErrc::kTruncated:
        return "aws-chunked: body ends inside its framing";
      case ChunkedErrc::kTrailingBytes:
        return "aws-chunked: bytes after the end of the framing";
      case ChunkedErrc::kBadTrailerLine:
        return "aws-chunked: malformed trailer line";
      case ChunkedErrc::kUnannouncedTrailer:
        return "aws-chunked: trailer field not announced in X-Amz-Trailer";
      case ChunkedErrc::kDuplicateTrailer:
        return "aws-chunked: trailer field sent twice";
      case ChunkedErrc::kMissingTrailer:
        return "aws-chunked: trailer field announced in X-Amz-Trailer but not sent";
      case ChunkedErrc::kBadTrailerValue:
        return "aws-chunked: checksum trailer value of the wrong length";
      case ChunkedErrc::kBadTrailerSignature:
        return "aws-chunked: trailer signature missing, malformed or unexpected";
    }
    return "aws-chunked: unknown error";
  }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The modes do not tell HMAC from ECDSA, so one range of lengths has to cover both.
bool isSignature(std::string_view s) {
  return s.size() >= kMinSignatureHex && s.size() <= kMaxSignatureHex &&
         std::all_of(s.begin(), s.end(), [](char c) { return hexValue(c) >= 0; });
}

bool isTokenChar(char c) {
  // std::isalnum is undefined for negative values other than EOF, which a plain char can hold.
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const boost::system::error_category& ChunkedCategory() {
  // Error categories compare by address, so there must be a single instance for codes to compare
  // equal.
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(ChunkedErrc e) {
  return {static_cast<int>(e), ChunkedCategory()};
}

// The match is exact, case included. Nothing is returned for other values, such as the plain hash
// of a payload.
std::optional<AwsChunkedMode> AwsChunkedModeOf(std::string_view contentSha256) {
  static constexpr std::array<std::pair<std::string_view, AwsChunkedMode>, 5> kMarkers = {{
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", AwsChunkedMode::kSigned},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", AwsChunkedMode::kSignedTrailer},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", AwsChunkedMode::kSigned},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER", AwsChunkedMode::kSignedTrailer},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", AwsChunkedMode::kUnsignedTrailer},
  }};
  for (const auto& [marker, mode] : kMarkers) {
    if (contentSha256 == marker) return mode;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> AnnouncedTrailerNames(const http::Header& request) {
  std::vector<std::string> names;
  for (std::string_view value : request.Values("X-Amz-Trailer")) {
    while (!value.empty()) {
      // For "a, ,b" the items are "a", an empty one that is skipped, and "b", which has no comma
      // after it and takes the rest because substr accepts npos.
      const auto comma = value.find(',');
      const std::string_view item = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (item.empty()) continue;
      if (!std::all_of(item.begin(), item.end(), isTokenChar)) {
        return MakeError("X-Amz-Trailer: %q is not a field name", item);
      }
      std::string name(item);
      LowerASCIIInPlace(name);
      // Compared after lower-casing and across all values of the header, so a name repeated in
      // another case or on another header line is refused too.
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return MakeError("X-Amz-Trailer: %q is named twice", item);
      }
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Each started group of 3 bytes takes 4 characters: 20 bytes make 7 groups, hence 28. A name
// outside the table gives nothing, which makes PendingTrailer refuse it while ParseTrailerLine
// accepts a value of any length.
std::optional<std::size_t> TrailerValueLength(std::string_view name) {
  // Base64 with padding of 4, 4, 8, 20 and 32 bytes.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kLengths = {{
      {"x-amz-checksum-crc32", 8},
      {"x-amz-checksum-crc32c", 8},
      {"x-amz-checksum-crc64nvme", 12},
      {"x-amz-checksum-sha1", 28},
      {"x-amz-checksum-sha256", 44},
  }};
  for (const auto& [n, length] : kLengths) {
    if (EqualFold(name, n)) return length;
  }
  return std::nullopt;
}

// Fills each field with as many '=' characters as its real value will have, so the length of the
// trailer can be computed before the body arrives. A decoder that is given this header overwrites
// them with the received values.
Result<std::shared_ptr<http::Header>> PendingTrailer(const std::vector<std::string>& names) {
  auto trailer = std::make_shared<http::Header>();
  for (const auto& name : names) {
    const auto length = TrailerValueLength(name);
    if (!length) return MakeError("aws-chunked: trailer %q has no length known in advance", name);
    trailer->Set(name, std::string(*length, '='));
  }
  return trailer;
}

// seen_ takes its size from the member trailerNames_, as the parameter has been moved from by
// then; trailerNames_ must therefore stay declared before seen_.
ChunkedDecoder::ChunkedDecoder(std::unique_ptr<http::Body> source, AwsChunkedMode mode,
                               std::vector<std::string> trailerNames,
                               std::shared_ptr<http::Header> trailer)
    : source_(std::move(source)),
      mode_(mode),
      trailerNames_(std::move(trailerNames)),
      seen_(trailerNames_.size(), false),
      trailer_(std::move(trailer)),
      buf_(std::make_unique_for_overwrite<char[]>(kReadAhead)) {
  // A null source acts as an empty body. That still ends in kTruncated, because even an empty
  // payload needs its final chunk.
  if (!source_) source_ = std::make_unique<http::StringBody>("");
}

// Makes one read into the free end of the buffer. False means that an error has been set; true
// does not promise new bytes, since the source may report only its end, and a further call then
// fails as truncated.
boost::asio::awaitable<bool> ChunkedDecoder::Fill() {
  if (sourceEnded_) {
    Fail(ChunkedErrc::kTruncated);
    co_return false;
  }
  // Only a partial line (at most kMaxLineLength + 1 bytes) or nothing is left when more is
  // needed, so moving it to the front is cheap.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  auto [n, ec] = co_await source_->Read(std::span<char>(buf_.get() + end_, kReadAhead - end_));
  // The count is clamped so that end_ stays inside the buffer whatever the source reports. Bytes
  // that come along with the end or an error are counted first.
  end_ += std::min(n, kReadAhead - end_);
  if (http::IsEnd(ec)) {
    sourceEnded_ = true;
  } else if (ec) {
    Fail(ec);
    co_return false;
  }
  co_return true;
}

// Returns a view into buf_, to be used before the next Fill moves or overwrites those bytes.
// Nothing means either an incomplete line or an error, and callers tell the two apart by error_.
std::optional<std::string_view> ChunkedDecoder::TakeLine(bool bareLf) {
  const char* p = buf_.get() + begin_;
  // The 2 leaves room for CRLF after a line of the greatest length. If that many bytes hold no LF,
  // the line is too long whatever follows.
  const std::size_t limit = std::min(Buffered(), kMaxLineLength + 2);
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', limit));
  if (lf == nullptr) {
    if (limit == kMaxLineLength + 2) Fail(ChunkedErrc::kLineTooLong);
    return std::nullopt;
  }
  std::string_view line(p, static_cast<std::size_t>(lf - p));
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  } else if (!bareLf) {
    Fail(ChunkedErrc::kMissingCrlf);
    return std::nullopt;
  }
  // A line ended by a bare LF can fit the search window and still be one byte over the limit, so
  // its length is checked again.
  if (line.size() > kMaxLineLength) {
    Fail(ChunkedErrc::kLineTooLong);
    return std::nullopt;
  }
  begin_ += static_cast<std::size_t>(lf - p) + 1;
  return line;
}

// Reads a header such as "10000", a chunk of 65536 bytes, which the signed modes follow with
// ";chunk-signature=" and the hex digits. Sets the next state only when the whole line is valid.
bool ChunkedDecoder::ParseChunkHeader(std::string_view line) {
  const auto semi = line.find(';');
  const std::string_view digits = line.substr(0, semi);
  if (digits.empty()) {
    Fail(ChunkedErrc::kBadChunkSize);
    return false;
  }
  std::size_t size = 0;
  for (char c : digits) {
    const int d = hexValue(c);
    if (d < 0) {
      Fail(ChunkedErrc::kBadChunkSize);
      return false;
    }
    size = size * 16 + static_cast<std::size_t>(d);
    // Checked after each digit, so the next multiplication starts from a bounded value and a long
    // run of digits cannot overflow.
    if (size > kMaxChunkSize) {
      Fail(ChunkedErrc::kChunkTooLarge);
      return false;
    }
  }
  if (mode_ == AwsChunkedMode::kUnsignedTrailer) {
    if (semi != std::string_view::npos) {
      Fail(ChunkedErrc::kBadChunkSignature);
      return false;
    }
  } else {
    const std::string_view ext =
        semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    // The signature must fill the rest of the line: a further extension after it would fail the
    // hex test.
    if (!ext.starts_with(kChunkSignature) || !isSignature(ext.substr(kChunkSignature.size()))) {
      Fail(ChunkedErrc::kBadChunkSignature);
      return false;
    }
  }
  if (size > 0) {
    remaining_ = size;
    state_ = State::kData;
  } else {
    // Size zero marks the final chunk. Plain signed framing then has just a CRLF, while the other
    // two modes go on with trailer lines.
    state_ = mode_ == AwsChunkedMode::kSigned ? State::kFinalCrlf : State::kTrailer;
  }
  return true;
}

// Handles one trailer line, already without its line end. The unsigned form is fields and then an
// empty line; the signed form is fields, at most one empty line, the signature line and an empty
// line. Any other order is an error.
bool ChunkedDecoder::ParseTrailerLine(std::string_view line) {
  const bool isSigned = mode_ == AwsChunkedMode::kSignedTrailer;
  if (line.empty()) {
    ++emptyLines_;
    // Clients end an unsigned trailer with one empty line, our own framing with two.
    if (!isSigned) {
      extraCrlf_ = true;
      return FinishTrailer();
    }
    // After the signature line, the first empty line completes the trailer.
    if (sawTrailerSignature_) return FinishTrailer();
    // One empty line may stand before the signature line, as in our own framing.
    if (emptyLines_ > 1) {
      Fail(ChunkedErrc::kBadTrailerSignature);
      return false;
    }
    return true;
  }
  if (sawTrailerSignature_) {
    Fail(ChunkedErrc::kTrailingBytes);
    return false;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    Fail(ChunkedErrc::kBadTrailerLine);
    return false;
  }
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    Fail(ChunkedErrc::kBadTrailerLine);
    return false;
  }
  if (EqualFold(name, kTrailerSignature)) {
    // A signature line is refused in unsigned mode, however well formed it is.
    if (!isSigned || !isSignature(value)) {
      Fail(ChunkedErrc::kBadTrailerSignature);
      return false;
    }
    sawTrailerSignature_ = true;
    emptyLines_ = 0;
    return true;
  }
  if (emptyLines_ > 0) {  // a field after the separator of the signature line
    Fail(ChunkedErrc::kBadTrailerLine);
    return false;
  }
  const auto it = std::find_if(trailerNames_.begin(), trailerNames_.end(),
                               [&](const std::string& n) { return EqualFold(n, name); });
  if (it == trailerNames_.end()) {
    Fail(ChunkedErrc::kUnannouncedTrailer);
    return false;
  }
  const auto i = static_cast<std::size_t>(it - trailerNames_.begin());
  if (seen_[i]) {
    Fail(ChunkedErrc::kDuplicateTrailer);
    return false;
  }
  // The upstream length was declared with this length before the body arrived.
  if (const auto length = TrailerValueLength(name); length && value.size() != *length) {
    Fail(ChunkedErrc::kBadTrailerValue);
    return false;
  }
  seen_[i] = true;
  // Stored under the announced name rather than the spelling found in the body, which is the name
  // PendingTrailer used.
  if (trailer_) trailer_->Set(*it, value);
  return true;
}

bool ChunkedDecoder::FinishTrailer() {
  // Each announced name must have arrived. With none announced, seen_ is empty and the check
  // passes.
  if (std::find(seen_.begin(), seen_.end(), false) != seen_.end()) {
    Fail(ChunkedErrc::kMissingTrailer);
    return false;
  }
  state_ = State::kEnd;
  return true;
}

// Each turn of the loop takes one step in the current state, so a single call can cross several
// chunks while the buffer holds enough. An empty dst returns at once, without touching the source
// or reporting an error.
boost::asio::awaitable<ReadResult> ChunkedDecoder::Read(std::span<char> dst) {
  if (dst.empty()) co_return ReadResult{};
  if (error_) co_return ReadResult{0, error_};
  if (closed_) co_return ReadResult{0, boost::asio::error::bad_descriptor};
  std::size_t n = 0;
  for (;;) {
    bool needInput = false;
    switch (state_) {
      case State::kHeader: {
        const auto line = TakeLine(false);
        if (line) {
          // The result can be ignored because a failure also sets error_, which is tested after
          // the switch.
          ParseChunkHeader(*line);
        } else {
          needInput = !error_;
        }
        break;
      }
      case State::kData: {
        if (remaining_ == 0) {
          state_ = State::kDataCrlf;
          break;
        }
        // Only reached with chunk data still to come. When dst fills exactly at a chunk's end,
        // framing already buffered is still consumed, so the end or an error may be returned
        // beside the last bytes.
        if (n == dst.size()) co_return ReadResult{n, {}};
        if (Buffered() > 0) {
          const std::size_t k = std::min({dst.size() - n, remaining_, Buffered()});
          std::memcpy(dst.data() + n, buf_.get() + begin_, k);
          begin_ += k;
          remaining_ -= k;
          n += k;
          break;
        }
        const std::size_t want = std::min(dst.size() - n, remaining_);
        // Reading straight into dst needs an empty buffer and nothing copied yet, so that bytes
        // stay in order and decoded ones are not held back. With 65536 bytes remaining and a dst
        // of 16384, want is 16384; the cap at remaining_ keeps the framing after the chunk out of
        // the caller's memory.
        if (n > 0 || sourceEnded_ || want < kDirectRead) {
          needInput = true;
          break;
        }
        auto [k, ec] = co_await source_->Read(dst.first(want));
        k = std::min(k, want);
        remaining_ -= k;
        n = k;
        if (http::IsEnd(ec)) {
          sourceEnded_ = true;
        } else if (ec) {
          Fail(ec);
        }
        break;
      }
      case State::kDataCrlf:
      case State::kFinalCrlf:
        // CR and LF can arrive in separate reads, so nothing is compared until both are there.
        if (Buffered() < 2) {
          needInput = true;
        } else if (std::memcmp(buf_.get() + begin_, "\r\n", 2) != 0) {
          Fail(ChunkedErrc::kMissingCrlf);
        } else {
          begin_ += 2;
          state_ = state_ == State::kDataCrlf ? State::kHeader : State::kEnd;
        }
        break;
      case State::kTrailer: {
        const auto line = TakeLine(true);
        if (line) {
          ParseTrailerLine(*line);
        } else {
          needInput = !error_;
        }
        break;
      }
      case State::kEnd:
        // The one thing allowed after an unsigned trailer's empty line is a second CRLF. Clearing
        // the flag makes any further bytes an error.
        if (extraCrlf_ && Buffered() >= 2 && std::memcmp(buf_.get() + begin_, "\r\n", 2) == 0) {
          begin_ += 2;
          extraCrlf_ = false;
        } else if (extraCrlf_ && Buffered() == 1 && buf_[begin_] == '\r' && !sourceEnded_) {
          // A lone CR may be the first half of that CRLF. If the source has already ended, it
          // counts as a trailing byte instead.
          needInput = true;
        } else if (Buffered() > 0) {
          Fail(ChunkedErrc::kTrailingBytes);
        } else if (sourceEnded_) {
          state_ = State::kDone;
        } else {
          // The source must end here: wait for its end, which may come without bytes.
          needInput = true;
        }
        break;
      case State::kDone:
        // The end can accompany the last bytes; later calls come straight back here and return
        // zero bytes with it.
        co_return ReadResult{n, http::End()};
    }
    // Bytes decoded before the failure are returned together with it.
    if (error_) co_return ReadResult{n, error_};
    if (needInput) {
      // Hand out what is there rather than wait for more.
      if (n > 0) co_return ReadResult{n, {}};
      // Here n is zero, so a failed Fill has no decoded bytes to lose.
      if (!co_await Fill()) co_return ReadResult{0, error_};
    }
  }
}

boost::asio::awaitable<http::error_code> ChunkedDecoder::Close() {
  // The source is closed once, and later calls return the result kept from that time.
  if (!closed_) {
    closed_ = true;
    closeResult_ = co_await source_->Close();
  }
  co_return closeResult_;
}

}  // namespace tarvel::signer
