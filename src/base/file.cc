#include "base/file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvel {

std::string ErrnoText(int e) {
  std::string s = std::generic_category().message(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void Wipe(void* p, std::size_t n) { ::explicit_bzero(p, n); }

Result<std::string> ReadFile(const std::string& path, std::size_t expectedSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeError("open %s: %s", path, ErrnoText(errno));
  std::string out;
  out.reserve(expectedSize);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      Wipe(buf, sizeof buf);
      Wipe(out);
      return MakeError("read %s: %s", path, ErrnoText(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Wipe(buf, sizeof buf);
  return out;
}

}  // namespace tarvel
