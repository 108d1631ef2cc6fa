/*
 * Converts the time limit options to milliseconds and lifts the process's descriptor limit.
 */
#include "cmd/limits.h"

#include <sys/resource.h>

#include "base/duration.h"
#include "cmd/show_error.h"

namespace tarvel::cmd {
namespace {

std::chrono::milliseconds positive(std::string_view what, const std::string& text) {
  const auto d = ParseDuration(text);
  if (!d) showError(false, "invalid %s: %v", what, d.error());
  // The cast drops fractions before the check: 1.5 ms becomes 1 ms, while 900 microseconds becomes
  // 0 and is refused.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  if (ms.count() <= 0) showError(false, "invalid %s: %q is not a positive duration", what, text);
  return ms;
}

}  // namespace

Limits limitsFrom(const Settings& s) {
  Limits l;
  l.server.headerTimeout = positive("header timeout", s.headerTimeout);
  l.server.idleTimeout = positive("idle timeout", s.idleTimeout);
  l.server.bodyTimeout = positive("body timeout", s.bodyTimeout);
  l.server.sendTimeout = positive("send timeout", s.sendTimeout);
  l.upstreamTimeout = positive("upstream timeout", s.upstreamTimeout);
  return l;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  // Raising the soft limit as far as the hard one needs no privilege. If either call fails, the
  // process carries on with the limit it had.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace tarvel::cmd
