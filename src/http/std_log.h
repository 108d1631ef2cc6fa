// Lines of the HTTP layer itself (TLS handshake failures, proxy errors): on standard error
// behind the local date and time, whatever the verbose setting.
#pragma once

#include <string_view>

#include "base/format.h"

namespace tarvel::http {

void LogLine(std::string_view message);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, {Arg(args)...}));
}

}  // namespace tarvel::http
