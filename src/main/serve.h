// From the checked settings to the end of serving: the proxy and its upstream client, the
// listening socket with optional TLS, the exit endpoint, the start-up line.
#pragma once

#include "main/checks.h"
#include "main/limits.h"
#include "main/settings.h"

namespace tarvel::cmd {

// Gives the exit status once serving has ended; refusals end the process.
int serve(const Settings& s, Sources sources, const Limits& limits);

}  // namespace tarvel::cmd
