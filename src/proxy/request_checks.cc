#include "proxy/request_checks.h"

#include <boost/beast/core/string.hpp>

namespace tarvel::proxy {
namespace {

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

}  // namespace

std::optional<Refusal> CheckMethod(std::string_view method) {
  for (std::string_view m : {"TRACE", "TRACK", "CONNECT"}) {
    // Some servers take methods in any case.
    if (iequals(method, m)) {
      return Refusal{405, "Method not allowed: the gateway does not forward " + std::string(m),
                     kAllowedMethods};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> CheckTarget(const http::Request& r) {
  const std::string_view target = r.requestURI;
  if (target == "*") {
    if (r.method == "OPTIONS") return Refusal{400, "Bad request: OPTIONS * is not forwarded"};
    return Refusal{400, "Bad request: target * is only valid with OPTIONS"};
  }
  if (target.starts_with('/') || r.url.has_authority()) return std::nullopt;
  return Refusal{400, "Bad request: target \"" + std::string(target) +
                          "\" is neither a path nor an absolute URL"};
}

}  // namespace tarvel::proxy
