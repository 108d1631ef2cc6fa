// Whole small files (keys, certificates, configuration) read with errors as values.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarvel {

// The system's text for an errno value, in lower case as the rest of a message is.
std::string ErrnoText(int e);

// The file's bytes, or "open <path>: <reason>" / "read <path>: <reason>". The read buffer is
// wiped before it is released, and `expectedSize` bytes are reserved up front, so that a secret
// of that size leaves no stray copies behind.
Result<std::string> ReadFile(const std::string& path, std::size_t expectedSize = 0);

// Overwrites memory in a way the compiler keeps.
void Wipe(void* p, std::size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace tarvel
