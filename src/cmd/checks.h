// The start-up checks: settings checked in a fixed order, the SSE-C key and credentials
// sources built (their reload loops started). Every refusal ends the process with status 1.
#pragma once

#include <memory>

#include "creds/creds.h"
#include "cmd/settings.h"
#include "ssec/key.h"

namespace tarvel::cmd {

struct Sources {
  std::shared_ptr<ssec::Key> key;      // null: no SSE-C key
  std::shared_ptr<creds::Creds> creds;  // never null
};

Sources startupChecks(const Settings& s);

}  // namespace tarvel::cmd
