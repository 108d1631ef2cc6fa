#include "base/file.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/ascii.h"

namespace tarvel {
namespace {

// How long a pipe may stay silent before the read gives up.
constexpr int kPipeWaitMs = 1000;

}  // namespace

std::string ErrnoText(int e) {
  std::string s = std::generic_category().message(e);
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

void Wipe(void* p, std::size_t n) { ::explicit_bzero(p, n); }

Result<std::string> ReadFile(const std::string& path, std::size_t expectedSize) {
  // Not blocking: a named pipe with no writer would hold a reload loop for good. A regular
  // file is then read as usual; a pipe only while it keeps delivering.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return MakeError("open %s: %s", path, ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string out;
  out.reserve(expectedSize);
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPipeWaitMs) > 0) continue;
      n = -1;
      errno = ETIMEDOUT;
    }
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
