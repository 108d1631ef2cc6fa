// Credentials from a file (YAML or JSON) that is read again while the gateway runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "creds/creds.h"

namespace tarvel::creds {

// The file's source: its LDAP settings, with `endpoint` standing in for a missing STS endpoint,
// or else its static keys. Only which sections are present is checked here; the fields are
// checked when the source builds a cache.
Result<std::shared_ptr<const Config>> credsConfigFromFile(const std::string& endpoint,
                                                          const std::string& path);

// A holder filled from the file, read again every interval (when above zero) and on each
// SIGHUP until StopReloading or the holder goes.
Result<std::unique_ptr<Creds>> NewCredsFromFile(const std::string& endpoint,
                                                const std::string& path,
                                                std::chrono::nanoseconds interval);

// Reads the file again and installs what it holds; a failure is logged and the cache in use
// kept.
void reload(Creds& holder, const std::string& endpoint, const std::string& path);

}  // namespace tarvel::creds
