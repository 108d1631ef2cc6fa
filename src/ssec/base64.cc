#include "ssec/base64.h"

#include <array>
#include <cstdint>

namespace tarvel::ssec {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  m.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return m;
}

constexpr auto kDecodeMap = makeDecodeMap();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Error corrupt(std::size_t offset) {
  return MakeError("illegal base64 data at input byte %d", offset);
}

}  // namespace

Result<std::string> decodeStdBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  for (;;) {
    std::uint8_t quantum[4] = {0, 0, 0, 0};
    std::size_t have = 0;  // sextets of this quantum read so far
    bool padded = false;
    while (have < 4) {
      if (i == text.size()) {
        if (have == 0) return out;
        return corrupt(i - have);  // padding missing
      }
      const char c = text[i++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        quantum[have++] = v;
        continue;
      }
      if (isLineBreak(c)) continue;
      if (c != '=' || have < 2) return corrupt(i - 1);
      if (have == 2) {  // a second "=" must follow, line breaks aside
        while (i < text.size() && isLineBreak(text[i])) ++i;
        if (i == text.size()) return corrupt(text.size());
        if (text[i] != '=') return corrupt(i - 1);
        ++i;
      }
      padded = true;
      break;
    }
    const std::uint32_t bits = std::uint32_t{quantum[0]} << 18 | std::uint32_t{quantum[1]} << 12 |
                               std::uint32_t{quantum[2]} << 6 | quantum[3];
    const char bytes[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
                           static_cast<char>(bits)};
    out.append(bytes, have - 1);
    if (padded) {
      // Padding ends the text: anything after it but line breaks is refused.
      while (i < text.size() && isLineBreak(text[i])) ++i;
      if (i < text.size()) return corrupt(i);
      return out;
    }
  }
}

}  // namespace tarvel::ssec
