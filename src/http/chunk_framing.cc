/*
 * Builds a chunk's size line in the object's own buffer, without allocating.
 */
#include "http/chunk_framing.h"

#include <charconv>

namespace tarvel::http {

ChunkSizeLine::ChunkSizeLine(std::size_t n) {
  // The buffer holds any size_t in hex, so to_chars cannot fail; 26 gives "1a\r\n", size_ 4.
  char* end = std::to_chars(text_, text_ + sizeof text_ - 2, n, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  size_ = static_cast<std::size_t>(end - text_);
}

}  // namespace tarvel::http
