// The credentials file's two readers: YAML and JSON, chosen by the file's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "creds/ldap.h"
#include "creds/static.h"

namespace tarvel::creds {

// The sections as written: a section whose value is null is absent; its fields are not checked.
struct credsFile {
  std::optional<staticCfg> Static;  // "static"
  std::optional<ldapCfg> LDAP;      // "ldap"
};

// A mapping with the keys spelt exactly; "expiration" is a duration text such as "1h".
Result<credsFile> decodeYAML(std::string_view text);

// An object whose keys may differ in letter case; "expiration" is an integer of nanoseconds.
Result<credsFile> decodeJSON(std::string_view text);

// ".yml" and ".yaml" are YAML, ".json" is JSON; any other name is tried as JSON, then YAML.
Result<credsFile> decodeCredsFile(std::string_view path, std::string_view text);

}  // namespace tarvel::creds
