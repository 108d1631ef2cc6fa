/*
 * Decides whether a connection goes out directly or through a configured proxy. ProxyFor picks the
 * setting by target scheme, lets loopback targets and the bypass list overrule it, and parses the
 * proxy text last, so a malformed value only matters to a connection that would use it. The host
 * is lower-cased, stripped of brackets and parsed as an address once; the matching helpers depend
 * on that form and compare addresses as bytes, never as text.
 */
#include "http/proxy_env.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.h"

namespace tarvel::http {
namespace {

// An empty variable counts as unset, so the lower-case name still gets its turn. The value is
// copied into a string because getenv's storage can change with the environment.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string_view stripBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// An address; IPv4 (also when written as IPv4-mapped IPv6) in the first four bytes.
struct IP {
  bool v4 = false;
  // For IPv4 the other twelve bytes stay zero, so prefix lengths count from the first IPv4 byte.
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> parseIP(std::string_view s) {
  IP ip;
  if (auto a = boost::urls::parse_ipv4_address(s)) {
    const auto b = a->to_bytes();
    ip.v4 = true;
    std::copy(b.begin(), b.end(), ip.bytes.begin());
    return ip;
  }
  if (auto a = boost::urls::parse_ipv6_address(s)) {
    const auto b = a->to_bytes();
    if (a->is_v4_mapped()) {
      ip.v4 = true;
      std::copy(b.begin() + 12, b.end(), ip.bytes.begin());
    } else {
      std::copy(b.begin(), b.end(), ip.bytes.begin());
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

// The first `bits` bits equal, in one family.
bool samePrefix(const IP& a, const IP& b, int bits) {
  if (a.v4 != b.v4) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // With 20 bits, two bytes are compared whole and the third under (0xff << 4) & 0xff = 0xf0.
    // Zero bits skip the loop and match every address of the family. Callers keep bits within 32
    // or 128, which bounds the index.
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<int> parseNumber(std::string_view s, int max) {
  int n = 0;
  // Five characters are enough for 65535 and cannot overflow an int.
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text such as "80x"; from_chars accepts a minus sign, hence the
  // test for negatives.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0 || n > max) return std::nullopt;
  return n;
}

// Whether one NO_PROXY entry (trimmed, lower case, not "*") covers the target. Malformed entries
// cover nothing.
bool entryMatches(std::string_view e, std::string_view host, const std::optional<IP>& hostIP,
                  std::uint16_t port) {
  // Ranges come first, since an IPv6 range also contains colons that the port split below would
  // look at.
  if (const std::size_t slash = e.find('/'); slash != std::string_view::npos) {
    const std::optional<IP> net = parseIP(e.substr(0, slash));
    if (!net) return false;
    const std::optional<int> bits = parseNumber(e.substr(slash + 1), net->v4 ? 32 : 128);
    // A host given by name never matches a range: names are not resolved here.
    return bits && hostIP && samePrefix(*net, *hostIP, *bits);
  }

  std::string_view name = e;
  std::optional<std::string_view> portText;
  // front() needs a non-empty entry, which bypassed ensures. "[::1]:8080" splits into "::1" and
  // "8080".
  if (e.front() == '[') {
    const std::size_t close = e.find(']');
    if (close == std::string_view::npos) return false;
    name = e.substr(1, close - 1);
    const std::string_view rest = e.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
    }
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    // Several colons: an IPv6 address without a port.
    const std::size_t colon = e.find(':');
    name = e.substr(0, colon);
    portText = e.substr(colon + 1);
  }
  if (portText) {
    // An empty port, as in "host:", does not parse, so the entry covers nothing.
    const std::optional<int> p = parseNumber(*portText, 65535);
    if (!p) return false;
    if (*p != port) return false;
  }

  if (const std::optional<IP> ip = parseIP(name)) {
    // Comparing full-length prefixes makes different spellings of one IPv6 address equal.
    return hostIP && samePrefix(*ip, *hostIP, ip->v4 ? 32 : 128);
  }
  if (hostIP) return false;
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.starts_with(".")) name.remove_prefix(1);
  // Entries like "." or "*." are empty by now and would otherwise match a host ending in a dot.
  if (name.empty()) return false;
  if (host == name) return true;
  // The dot keeps "example.com" from covering "notexample.com". For "api.example.com" the index is
  // 15 - 11 - 1 = 3, which is the dot.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

bool bypassed(std::string_view noProxy, std::string_view host, const std::optional<IP>& hostIP,
              std::uint16_t port) {
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string e = LowerASCII(TrimSpace(noProxy.substr(0, comma)));
    // Cutting off the entry just read makes the list shorter on each pass; without a comma it
    // becomes empty and the loop ends.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (e.empty()) continue;
    if (e == "*") return true;
    if (entryMatches(e, host, hostIP, port)) return true;
  }
  return false;
}

bool knownProxyScheme(std::string_view scheme) {
  const std::string s = LowerASCII(scheme);
  return s == "http" || s == "https" || s == "socks5" || s == "socks5h";
}

Result<boost::urls::url> parseProxy(const std::string& text) {
  const std::string withScheme = "http://" + text;  // outlives the view parsed from it
  auto u = boost::urls::parse_uri(text);
  if (!u || !knownProxyScheme(u->scheme())) {
    // "proxy:3128" parses with the scheme "proxy"; "10.0.0.1:3128" does not parse at all.
    u = boost::urls::parse_uri(withScheme);
  }
  if (!u) return MakeError("invalid proxy address %q: %v", text, u.error());
  if (!u->has_authority() || u->host().empty()) {
    return MakeError("invalid proxy address %q: no host", text);
  }
  // The URL parser lets "host:port" with a bad port through (the port as path or too big).
  if (!u->port().empty() && !parseNumber(u->port(), 65535)) {
    return MakeError("invalid proxy address %q: invalid port", text);
  }
  if (!u->encoded_path().empty() && !u->encoded_path().starts_with("/")) {
    return MakeError("invalid proxy address %q: invalid port", text);
  }
  // The parsed view points into text or withScheme, so the result must be an owning copy.
  return boost::urls::url(*u);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  c.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  c.noProxy = envAny("NO_PROXY", "no_proxy");
  return c;
}

Result<std::optional<boost::urls::url>> ProxyFor(const ProxyConfig& config, std::string_view scheme,
                                                 std::string_view host, std::uint16_t port) {
  const std::string s = LowerASCII(scheme);
  const std::string* proxy = s == "https"  ? &config.httpsProxy
                             : s == "http" ? &config.httpProxy
                                           : nullptr;
  if (proxy == nullptr || proxy->empty()) return std::optional<boost::urls::url>();

  const std::string h = LowerASCII(stripBrackets(host));
  const std::optional<IP> hostIP = parseIP(h);
  // Tested before the bypass list and the proxy text, so neither can affect a loopback target.
  if (h == "localhost" || (hostIP && isLoopback(*hostIP))) {
    return std::optional<boost::urls::url>();
  }
  if (bypassed(config.noProxy, h, hostIP, port)) return std::optional<boost::urls::url>();

  auto u = parseProxy(*proxy);
  if (!u) return u.error();
  return std::optional<boost::urls::url>(std::move(*u));
}

}  // namespace tarvel::http
