/*
 * Turns the text of a credentials file into a credsFile. One set of templates walks the document:
 * decodeRecord picks out the sections and decodeSection fills their fields from a key table, while
 * yamlFormat and jsonFormat supply the key matching, type tests and value conversions in which the
 * two syntaxes differ. The first error ends the walk, and unknown keys are passed over.
 * decodeCredsFile chooses the reader by extension or tries both.
 */
#include "creds/decode.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <type_traits>

#include <yaml-cpp/yaml.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/ascii.h"
#include "base/duration.h"
#include "base/file.h"

namespace tarvel::creds {
namespace {

using std::chrono::nanoseconds;

// Ties a key in the file to the string member it fills, so that one loop in decodeSection serves
// both kinds of section.
template <class Cfg>
struct TextField {
  std::string_view key;
  std::string Cfg::*member;
};

const TextField<staticCfg> kStaticFields[] = {
    {"access_key_id", &staticCfg::AccessKeyID},
    {"secret_access_key", &staticCfg::SecretAccessKey},
    {"session_token", &staticCfg::SessionToken},
};

const TextField<ldapCfg> kLDAPFields[] = {
    {"sts_endpoint", &ldapCfg::STSEndpoint},
    {"username", &ldapCfg::Username},
    {"password", &ldapCfg::Password},
    {"policy", &ldapCfg::Policy},
};

// Kept out of kLDAPFields because its value is a duration, which each format reads in its own way.
constexpr std::string_view kExpiration = "expiration";

// The YAML number forms: [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// 0x[0-9a-fA-F_]+, 0o[0-7_]+, 0b[01_]+, [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN). Matched by
// hand: std::regex recurses once per character and overflows the stack on a long scalar.
bool plainNumber(std::string_view s) {
  const auto all = [](std::string_view t, std::string_view chars) {
    return !t.empty() && t.find_first_not_of(chars) == std::string_view::npos;
  };
  constexpr std::string_view kDigits = "0123456789";
  if (s.starts_with("0x")) return all(s.substr(2), "0123456789abcdefABCDEF_");
  if (s.starts_with("0o")) return all(s.substr(2), "01234567_");
  if (s.starts_with("0b")) return all(s.substr(2), "01_");
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // The sign goes after the prefixed and .nan forms are tested and before .inf is, so "-.inf" is a
  // number while "-.nan" and "-0x1" are not.
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  const auto digitsThen = [&](std::string_view chars) {
    // find_first_not_of gives npos when the whole rest matches; min turns that into the remaining
    // length.
    const std::size_t n = std::min(s.find_first_not_of(chars), s.size());
    s.remove_prefix(n);
    return n;
  };
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    if (digitsThen(kDigits) == 0) return false;
  } else {
    // "1_000.5e3" loses "1_000", then ".5", then "e3", and the empty rest makes it a number. "1h"
    // stops with "h" left and is not one.
    if (s.empty() || kDigits.find(s[0]) == std::string_view::npos) return false;
    digitsThen("0123456789_");
    if (s.starts_with('.')) {
      s.remove_prefix(1);
      // The count is ignored here: digits after the dot are optional once some came before it, so
      // "1." is a number but "." is not.
      digitsThen(kDigits);
    }
  }
  if (s.starts_with('e') || s.starts_with('E')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
    if (digitsThen(kDigits) == 0) return false;
  }
  return s.empty();
}

// Errors name where in the file the value is, never the value: it may be a secret.
struct yamlFormat {
  using Node = YAML::Node;

  static bool sameKey(std::string_view key, std::string_view want) { return key == want; }
  static bool isNull(const Node& n) { return n.IsNull(); }
  static bool isMapping(const Node& n) { return n.IsMap(); }

  static std::string_view kind(const Node& n) {
    if (n.IsMap()) return "a mapping";
    if (n.IsSequence()) return "a list";
    return "a scalar";
  }

  static Error mismatch(std::string_view path, std::string_view want, const Node& got) {
    return MakeError("yaml: %s: expected %s, got %s", path, want, kind(got));
  }

  template <class F>
  static Result<void> forEach(const Node& map, F&& f) {
    for (auto it = map.begin(); it != map.end(); ++it) {
      // A key that is itself a list or a mapping can match no known name, so it is skipped without
      // an error.
      if (!it->first.IsScalar()) continue;
      if (auto r = f(it->first.Scalar(), it->second); !r) return r;
    }
    return {};
  }

  // Any scalar is taken as its text, as written.
  static Result<std::string> text(const Node& n, std::string_view path) {
    if (!n.IsScalar()) return mismatch(path, "a string", n);
    return n.Scalar();
  }

  static Result<nanoseconds> duration(const Node& n, std::string_view path) {
    if (!n.IsScalar()) return mismatch(path, "a duration", n);
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so the number test applies to
    // unquoted text, and a quoted "3600" goes on to ParseDuration.
    const std::string& tag = n.Tag();
    // A plain number has no unit, so it is refused as a number rather than read as a duration.
    if (tag == "?" && plainNumber(n.Scalar())) {
      return MakeError("yaml: %s: expected a duration such as \"1h\", got a number", path);
    }
    // An explicit tag other than the string one is refused even if its text would parse: !!int
    // arrives as "tag:yaml.org,2002:int".
    if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:str") {
      return MakeError("yaml: %s: expected a duration, got a value tagged %q", path, tag);
    }
    auto d = ParseDuration(n.Scalar());
    if (!d) return MakeError("yaml: %s: %v", path, d.error());
    return *d;
  }
};

struct jsonFormat {
  using Node = boost::json::value;

  // Keys match whatever their letter case.
  static bool sameKey(std::string_view key, std::string_view want) { return EqualFold(key, want); }
  static bool isNull(const Node& n) { return n.is_null(); }
  static bool isMapping(const Node& n) { return n.is_object(); }

  static std::string_view kind(const Node& n) {
    switch (n.kind()) {
      case boost::json::kind::object:
        return "an object";
      case boost::json::kind::array:
        return "an array";
      case boost::json::kind::string:
        return "a string";
      case boost::json::kind::bool_:
        return "a boolean";
      case boost::json::kind::null:
        return "null";
      // Covers the three numeric kinds: int64, uint64 and double.
      default:
        return "a number";
    }
  }

  static Error mismatch(std::string_view path, std::string_view want, const Node& got) {
    return MakeError("json: %s: expected %s, got %s", path, want, kind(got));
  }

  template <class F>
  static Result<void> forEach(const Node& map, F&& f) {
    // Keys that differ only in case, such as "LDAP" and "ldap", are separate entries and are both
    // visited, so decodeSection can run twice for one section.
    for (const auto& entry : map.get_object()) {
      if (auto r = f(std::string_view(entry.key()), entry.value()); !r) return r;
    }
    return {};
  }

  static Result<std::string> text(const Node& n, std::string_view path) {
    if (!n.is_string()) return mismatch(path, "a string", n);
    return std::string(std::string_view(n.get_string()));
  }

  static Result<nanoseconds> duration(const Node& n, std::string_view path) {
    // 3600000000000 is one hour. The parser makes 3.6e12 a double, and an integer above the int64
    // range does not become an int64 either, so both are refused rather than converted.
    if (!n.is_int64()) return mismatch(path, "an integer number of nanoseconds", n);
    return nanoseconds(n.get_int64());
  }
};

std::string joinPath(std::string_view section, std::string_view key) {
  return std::string(section) + "." + std::string(key);
}

// A later section of the same name adds to an earlier one, and null takes it away.
template <class Format, class Cfg>
Result<void> decodeSection(const typename Format::Node& node, std::string_view section,
                           std::span<const TextField<Cfg>> fields, std::optional<Cfg>& out) {
  if (Format::isNull(node)) {
    out.reset();
    return {};
  }
  if (!Format::isMapping(node)) return Format::mismatch(section, "a mapping", node);
  // Happens even for a mapping without keys, so an empty section still counts as present.
  if (!out) out.emplace();
  Cfg& cfg = *out;
  return Format::forEach(node, [&](std::string_view key, const auto& value) -> Result<void> {
    for (const auto& f : fields) {
      if (!Format::sameKey(key, f.key)) continue;
      // A null text field changes nothing, so a value from an earlier section of the same name
      // survives; a null expiration, below, clears the earlier one.
      if (Format::isNull(value)) return {};
      // The path takes the table's spelling, so a bad "Password" in JSON is reported as
      // ldap.password.
      auto text = Format::text(value, joinPath(section, f.key));
      if (!text) return text.error();
      cfg.*f.member = std::move(*text);
      return {};
    }
    // Compiled for ldapCfg alone; in a static section an "expiration" key falls through and is
    // ignored like an unknown one.
    if constexpr (std::is_same_v<Cfg, ldapCfg>) {
      if (Format::sameKey(key, kExpiration)) {
        if (Format::isNull(value)) {
          cfg.Expiration.reset();
          return {};
        }
        auto d = Format::duration(value, joinPath(section, kExpiration));
        if (!d) return d.error();
        cfg.Expiration = *d;
      }
    }
    return {};
  });
}

template <class Format>
Result<credsFile> decodeRecord(const typename Format::Node& root) {
  credsFile file;
  // A null root is not an error here: the result has neither section, which credsConfigFromFile
  // then refuses.
  if (Format::isNull(root)) return file;
  if (!Format::isMapping(root)) {
    return Format::mismatch("credentials", "a mapping", root);
  }
  auto decoded = Format::forEach(root, [&](std::string_view key, const auto& value) {
    if (Format::sameKey(key, "static")) {
      return decodeSection<Format, staticCfg>(value, "static", kStaticFields, file.Static);
    }
    if (Format::sameKey(key, "ldap")) {
      return decodeSection<Format, ldapCfg>(value, "ldap", kLDAPFields, file.LDAP);
    }
    // The type is spelt out because every return in this lambda must have the same one for its
    // return type to be deduced.
    return Result<void>();
  });
  // Sections filled before the error are dropped with the local file, so a caller gets a whole
  // record or none.
  if (!decoded) return decoded.error();
  return file;
}

// The extension, dot included: from the last dot of the last path element; empty without one.
std::string_view extension(std::string_view path) {
  // Searching backwards, "conf.d/ldap" meets the slash before a dot and gives an empty extension,
  // while "a.b.json" gives ".json".
  for (std::size_t i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace

Result<credsFile> decodeYAML(std::string_view text) {
  std::string copy(text);
  // Declared together with wiper after copy, so it is destroyed first, while the string still
  // exists, on a normal return and on an exception alike.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { Wipe(s); }
  } wiper{copy};
  try {
    return decodeRecord<yamlFormat>(YAML::Load(copy));
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position. Where there is one, its line counts from zero, hence the
    // 1 added below.
    if (e.mark.is_null()) return MakeError("yaml: %s", e.msg);
    return MakeError("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
}

Result<credsFile> decodeJSON(std::string_view text) {
  boost::system::error_code ec;
  // With the error_code overload, bad syntax is reported in ec instead of being thrown.
  const auto root = boost::json::parse(text, ec);
  if (ec) return MakeError("json: %v", ec);
  return decodeRecord<jsonFormat>(root);
}

Result<credsFile> decodeCredsFile(std::string_view path, std::string_view text) {
  // The comparison is case-sensitive, so "creds.YML" is handled by the two attempts below.
  const auto ext = extension(path);
  if (ext == ".yml" || ext == ".yaml") return decodeYAML(text);
  if (ext == ".json") return decodeJSON(text);
  // JSON goes first because much of it is also valid YAML, where keys must match exactly and an
  // integer expiration is refused. YAML is also tried when the JSON parses but holds a value of
  // the wrong type; if both fail, their own errors give way to the general one.
  if (auto json = decodeJSON(text)) return json;
  if (auto yaml = decodeYAML(text)) return yaml;
  return MakeError("unknown format for LDAP credentials file");
}

}  // namespace tarvel::creds
