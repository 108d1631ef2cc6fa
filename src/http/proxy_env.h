// The outbound proxy for a connection, chosen from the environment the way common HTTP
// clients do it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/error.h"

namespace tarvel::http {

struct ProxyConfig {
  std::string httpProxy;   // for http targets; a value without a scheme means http://
  std::string httpsProxy;  // for https targets
  // Comma-separated targets reached directly: "*" (all), host names (matching the host and its
  // subdomains; a leading "." or "*." is optional), IP addresses, CIDR ranges; host names and
  // addresses may carry ":port".
  std::string noProxy;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, each falling back on its lower-case name when unset
  // or empty.
  static ProxyConfig FromEnvironment();
};

// The proxy for a connection to host:port with the scheme ("http" or "https"; others never use
// one), or none for a direct connection. "localhost" and loopback addresses are always reached
// directly. The host may be an IPv6 literal, with or without brackets. The proxy value is only
// parsed when it is used; an unparsable one is an error. The proxy's port may be absent or
// empty: the default of its scheme.
Result<std::optional<boost::urls::url>> ProxyFor(const ProxyConfig& config, std::string_view scheme,
                                                 std::string_view host, std::uint16_t port);

}  // namespace tarvel::http
