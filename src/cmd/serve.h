// From the checked settings to the end of serving: the proxy and its upstream client, the
// listening socket with optional TLS, the exit endpoint, the start-up line.
#pragma once

#include <string_view>

#include "cmd/checks.h"
#include "cmd/limits.h"
#include "cmd/settings.h"

namespace tarvel::cmd {

// GET or HEAD here ends the gateway when the exit endpoint is on.
inline constexpr std::string_view kExitPath = "/ombrix/tarvel-gw/exit";

// Gives the exit status once serving has ended; refusals end the process.
int serve(const Settings& s, Sources sources, const Limits& limits);

}  // namespace tarvel::cmd
