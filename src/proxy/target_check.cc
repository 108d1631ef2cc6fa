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

}  // namespace

std::optional<std::string> targetRefusal(boost::urls::url_view target) {
  if (queryPieces(target.encoded_query()) > kMaxQueryPieces) {
    return Format("more than %d query parameters", static_cast<std::int64_t>(kMaxQueryPieces));
  }
  return std::nullopt;
}

}  // namespace tarvel::proxy
