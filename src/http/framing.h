// Checks of a parsed request head for what a server and the one behind it could read two ways:
// where the body ends, which host is meant, which fields frame the message. A request that
// fails one is answered by the server itself and the connection closed, since the bytes after
// its head cannot be trusted to start the next request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "http/header.h"

namespace tarvel::http {

struct FramingFault {
  int status;          // 400, or 501 for a transfer coding the server does not decode
  std::string reason;  // one line, for the answer's body
};

// `header` holds every field but Host, of which there were `hostFields`; `chunked` tells
// whether the parser reads the body as chunked.
std::optional<FramingFault> CheckFraming(unsigned version, const Header& header,
                                         std::size_t hostFields, bool chunked);

}  // namespace tarvel::http
