/*
 * Pushes text through write(2) until all of it is out or an error stops it, without telling the
 * caller.
 */
#include "cmd/console.h"

#include <unistd.h>

#include <cerrno>

namespace tarvel::cmd {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted call wrote nothing, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace tarvel::cmd
