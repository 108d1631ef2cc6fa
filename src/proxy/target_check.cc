#include "proxy/target_check.h"

#include <cstdint>
#include <string_view>

#include "base/format.h"

namespace tarvel::proxy {
namespace {

// Empty pieces ("a=1&&b=2") name no parameter: the signer leaves them out.
std::size_t queryPieces(std::string_view q) {
  std::size_t n = 0;
  for (std::size_t start = 0; start <= q.size();) {
    std::size_t end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

bool startsEscaped(std::string_view s, char lower) {
  return s.size() >= 3 && s[0] == '%' && s[1] == '2' &&
         (s[2] == lower || s[2] == lower - ('a' - 'A'));
}

// "." or "..", with any dot written as "%2e" as well.
bool isDotSegment(std::string_view s) {
  int dots = 0;
  while (!s.empty()) {
    if (s.front() == '.') {
      s.remove_prefix(1);
    } else if (startsEscaped(s, 'e')) {
      s.remove_prefix(3);
    } else {
      return false;
    }
    ++dots;
  }
  return dots == 1 || dots == 2;
}

// Segments end at "/" and also at "%2F", which a server in front of the store may decode.
bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t sep = 0;
    if (i == path.size() || path[i] == '/') {
      sep = 1;
    } else if (startsEscaped(path.substr(i), 'f')) {
      sep = 3;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    if (isDotSegment(path.substr(start, i - start))) return true;
    i += sep;
    start = i;
  }
  return false;
}

}  // namespace

std::optional<std::string> targetRefusal(boost::urls::url_view target,
                                         boost::urls::url_view endpoint) {
  if (queryPieces(target.encoded_query()) > kMaxQueryPieces) {
    return Format("more than %d query parameters", static_cast<std::int64_t>(kMaxQueryPieces));
  }
  const std::string_view prefix = endpoint.encoded_path();
  if (!prefix.empty() && prefix != "/" && hasDotSegment(target.encoded_path())) {
    return Format("\".\" or \"..\" path segment under the endpoint's path %q", prefix);
  }
  return std::nullopt;
}

}  // namespace tarvel::proxy
