#include "base/base64.h"

#include <openssl/evp.h>

#include "base/file.h"

namespace tarvel {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

Error invalidAt(std::size_t offset) { return MakeError("invalid base64 at input byte %d", offset); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view text) {
  // OpenSSL decodes, but takes blanks and misplaced padding: the text is checked here first.
  std::size_t sextets = 0;  // alphabet characters and padding, line breaks aside
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (sextets % 4 < 2) return invalidAt(i);  // padding stands for one or two bytes only
      ++pad;
    } else if (pad > 0 || !inAlphabet(c)) {
      return invalidAt(i);
    }
    ++sextets;
  }
  if (sextets % 4 != 0) return invalidAt(text.size());

  std::string clean;
  clean.reserve(sextets);
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  std::string out(sextets / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  Wipe(clean);  // a key's text
  if (n < 0) return invalidAt(0);
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // and OpenSSL's NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tarvel
