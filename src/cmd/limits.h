// The time limits on clients and on the upstream, from their options.
#pragma once

#include <chrono>

#include "http/server.h"
#include "cmd/settings.h"

namespace tarvel::cmd {

struct Limits {
  http::ServerOptions server;
  std::chrono::milliseconds upstreamTimeout;
};

// Refuses (status 1) a limit that is not a positive duration.
Limits limitsFrom(const Settings& s);

// Raises the soft limit on open descriptors to the hard one, as far as the system allows: the
// connection cap derives from it.
void raiseDescriptorLimit();

}  // namespace tarvel::cmd
