/*
 * Fills Settings from the environment and exposes the same fields as flags, both by walking the
 * option table.
 */
#include "cmd/settings.h"

#include <cstdlib>

#include "base/ascii.h"
#include "cmd/options.h"

namespace tarvel::cmd {

std::string getEnvWithDefault(const char* name, std::string_view defaultValue) {
  const char* v = std::getenv(name);
  // A variable that is set but empty wins over the default.
  return v != nullptr ? std::string(v) : std::string(defaultValue);
}

bool getBoolEnvWithDefault(const char* name, bool defaultValue) {
  const char* v = std::getenv(name);
  if (v == nullptr) return defaultValue;
  const std::string lower = LowerASCII(v);
  if (lower == "1" || lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "0" || lower == "no" || lower == "off" || lower == "false") return false;
  // Unrecognised text, the empty one included, counts as unset.
  return defaultValue;
}

Settings settingsFromEnvironment() {
  Settings s;
  for (const Option& o : Options()) {
    if (o.env.empty()) continue;
    // getenv needs a terminating null, which a string_view does not promise.
    const std::string env(o.env);
    if (o.kind == Option::Kind::kSwitch) {
      s.*o.toggle = getBoolEnvWithDefault(env.c_str(), false);
    } else {
      s.*o.text = getEnvWithDefault(env.c_str(), o.fallback);
    }
  }
  return s;
}

// The flags keep pointers into s, so s must stay in place until parsing is done, and must already
// hold the environment's values to show them as defaults.
void defineFlags(FlagSet& flags, Settings& s) {
  for (const Option& o : Options()) {
    std::string name(o.name), help(o.help);
    switch (o.kind) {
      case Option::Kind::kSwitch:
        flags.Bool(std::move(name), &(s.*o.toggle), std::move(help));
        break;
      case Option::Kind::kText:
        flags.String(std::move(name), &(s.*o.text), std::move(help));
        break;
      case Option::Kind::kSecret:
        flags.Secret(std::move(name), &(s.*o.text), std::move(help));
        break;
    }
  }
}

}  // namespace tarvel::cmd
