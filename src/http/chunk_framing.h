// The chunked transfer coding as the gateway writes it, to clients and to the upstream alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/header.h"

namespace tarvel::http {

// "<size in hex>\r\n", the line before a chunk's data.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(std::size_t n);
  std::string_view View() const { return {text_, size_}; }

 private:
  char text_[2 * sizeof(std::size_t) + 2];
  std::size_t size_ = 0;
};

// What follows a chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";

// The last chunk, the trailer's fields that `keep` accepts, and the blank line ending the body.
template <class Keep>
void AppendLastChunk(std::string& out, const Header* trailer, Keep keep) {
  out += "0\r\n";
  if (trailer != nullptr) {
    for (const auto& f : trailer->Fields()) {
      if (keep(f)) out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
  }
  out += "\r\n";
}

}  // namespace tarvel::http
