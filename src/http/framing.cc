#include "http/framing.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace tarvel::http {
namespace {

// Fields that frame a message or belong to one hop. Some servers read `_` in a name as `-`, so
// a name that becomes one of these that way would frame the message differently there.
constexpr std::string_view kFramingNames[] = {"Content-Length",
                                              "Transfer-Encoding",
                                              "Host",
                                              "Connection",
                                              "Expect",
                                              "Te",
                                              "Trailer",
                                              "Upgrade",
                                              "Keep-Alive",
                                              "Proxy-Connection",
                                              "Proxy-Authenticate",
                                              "Proxy-Authorization"};

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<FramingFault> aliasedName(const Header& header) {
  const auto alias = FindUnderscoreAlias(header, [](std::string_view name) {
    return std::any_of(std::begin(kFramingNames), std::end(kFramingNames),
                       [&](std::string_view n) { return EqualFold(name, n); });
  });
  if (!alias) return std::nullopt;
  return FramingFault{400, "field " + alias->written + " could be read as " + alias->readAs};
}

// The body's framing: chunked must be the last coding, given once; other codings are not
// decoded, so a body in one could not be forwarded as what it is.
std::optional<FramingFault> transferCodings(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> codings;
  bool malformed = false;
  for (auto v : values) {
    ForEachListItem(v, [&](std::string_view c) {
      malformed = malformed || !std::all_of(c.begin(), c.end(), isTokenChar);
      codings.push_back(c);
    });
  }
  if (malformed) return FramingFault{400, "Transfer-Encoding: not a list of codings"};
  if (codings.empty()) return FramingFault{400, "Transfer-Encoding names no coding"};
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](std::string_view c) { return EqualFold(c, "chunked"); });
  if (chunked > 1) return FramingFault{400, "Transfer-Encoding: chunked given twice"};
  if (!EqualFold(codings.back(), "chunked")) {
    return FramingFault{400, "Transfer-Encoding: chunked is not the final coding"};
  }
  if (codings.size() > 1) {
    return FramingFault{501,
                        "transfer coding \"" + std::string(codings.front()) + "\" not implemented"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<FramingFault> CheckFraming(unsigned version, const Header& header,
                                         std::size_t hostFields, bool chunked) {
  if (hostFields > 1) return FramingFault{400, "more than one Host field"};
  if (auto fault = aliasedName(header)) return fault;
  const auto codings = header.Values("Transfer-Encoding");
  if (codings.empty()) return std::nullopt;
  // An HTTP/1.0 peer on the way may not know the field and read the body up to the close.
  if (version < 11) return FramingFault{400, "Transfer-Encoding in an HTTP/1.0 request"};
  if (header.Has("Content-Length")) {
    return FramingFault{400, "both Transfer-Encoding and Content-Length"};
  }
  if (auto fault = transferCodings(codings)) return fault;
  // Where the parser reads the list otherwise, the body's end is not where it would look.
  if (!chunked) return FramingFault{400, "Transfer-Encoding: chunked is not the final coding"};
  return std::nullopt;
}

}  // namespace tarvel::http
