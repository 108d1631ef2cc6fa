/*
 * Puts the stamp and message into one string first, so that a line normally leaves in a single
 * unbuffered write.
 */
#include "http/std_log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tarvel::http {

void LogLine(std::string_view message) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line += message;
  // The stamp keeps the line non-empty, even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is dropped: a failing log has nowhere to report.
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarvel::http
