#include "http/chunk_framing.h"

namespace tarvel::http {

ChunkSizeLine::ChunkSizeLine(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[2 * sizeof(std::size_t)];
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[n & 0xF];
    n >>= 4;
  } while (n != 0);
  while (count > 0) text_[size_++] = digits[--count];
  text_[size_++] = '\r';
  text_[size_++] = '\n';
}

}  // namespace tarvel::http
