#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvel::logger {

void Error(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!Enabled.load(std::memory_order_relaxed)) return;
  // One write keeps lines of concurrent writers whole; a short write only continues it.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tarvel::logger
