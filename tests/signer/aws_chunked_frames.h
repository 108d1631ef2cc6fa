// Frames a payload as S3 clients send aws-chunked uploads, with made-up signatures: the
// decoder never checks them, only their form.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::signer::testing {

enum class TrailerStyle {
  kClient,   // every line ends in CRLF, the signature line follows the fields directly
  kGateway,  // fields end in LF, then CRLF before the signature line (or a second CRLF)
};

struct Framing {
  std::size_t chunkSize = 64 << 10;
  std::size_t signatureHex = 64;  // 0: bare chunk sizes, as with the unsigned trailer marker
  bool varyLength = false;        // signatures of 144, 142 and 140 digits in turn, as ECDSA gives
  bool trailer = false;
  std::vector<std::pair<std::string, std::string>> fields;
  TrailerStyle style = TrailerStyle::kClient;
};

inline std::string FakeSignature(std::size_t digits, std::size_t seed) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string s(digits, '0');
  for (std::size_t i = 0; i < digits; ++i) s[i] = kHex[(i * 7 + seed * 13) % 16];
  return s;
}

inline std::string FrameAwsChunked(std::string_view payload, const Framing& f) {
  std::string out;
  std::size_t count = 0;
  auto signature = [&] {
    const std::size_t digits = f.varyLength ? 144 - 2 * (count % 3) : f.signatureHex;
    return FakeSignature(digits, count++);
  };
  auto header = [&](std::size_t n) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string digits;
    do {
      digits.insert(digits.begin(), kHex[n % 16]);
      n /= 16;
    } while (n > 0);
    out += digits;
    if (f.signatureHex > 0) out += ";chunk-signature=" + signature();
    out += "\r\n";
  };
  for (std::size_t pos = 0; pos < payload.size(); pos += f.chunkSize) {
    const std::size_t n = std::min(f.chunkSize, payload.size() - pos);
    header(n);
    out.append(payload.substr(pos, n));
    out += "\r\n";
  }
  header(0);
  if (!f.trailer) return out + "\r\n";
  const bool gateway = f.style == TrailerStyle::kGateway;
  for (const auto& [name, value] : f.fields) out += name + ":" + value + (gateway ? "\n" : "\r\n");
  if (f.signatureHex > 0) {
    if (gateway) out += "\r\n";
    out += "x-amz-trailer-signature:" + signature() + "\r\n\r\n";
  } else {
    out += gateway ? "\r\n\r\n" : "\r\n";
  }
  return out;
}

}  // namespace tarvel::signer::testing
