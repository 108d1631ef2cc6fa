/*
 * Renders the option table as text, once as a commented-out environment file and once as roff.
 * Both renderers walk Options() in table order, skip options that have no variable and take the
 * built-in value from DefaultValue, but each escapes it for its own reader: Quoted for systemd and
 * shells, Roff for the manual page. The running environment is not consulted, so the output
 * depends on the table alone.
 */
#include "cmd/describe.h"

#include "cmd/options.h"

namespace tarvel::cmd {
namespace {

constexpr std::string_view kDefaultsPreamble =
    "# Settings of the tarvel-gw service, read by systemd (EnvironmentFile=) before it starts\n"
    "# the gateway. Every option of tarvel-gw takes its default from the variable shown here;\n"
    "# each line below is commented out and shows the built-in default. Uncomment a line and\n"
    "# edit its value to change it, then: systemctl restart tarvel-gw\n"
    "#\n"
    "# Keys are best kept in a credentials file in /etc/tarvel-gw (CREDS_FILE), readable only by\n"
    "# root and the group tarvel-gw: the service re-reads it every RELOAD_INTERVAL and on\n"
    "# systemctl reload tarvel-gw, without a restart. See tarvel-gw(1).\n"
    "#\n"
    "# Switches take 1/on/yes/true or 0/no/off/false. Durations are written like 300ms, 1.5h or\n"
    "# 2h45m.\n";

// An empty value passes, so a variable without a default is written as NAME= with no quotes. Bytes
// outside ASCII fail and bring quotes.
bool Plain(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.:/@,+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Double quotes mean the same to systemd and to a shell once $, `, " and \ are escaped.
std::string Quoted(std::string_view value) {
  if (Plain(value)) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A switch has an empty fallback in the table, so its value is spelled out here. Secrets need no
// case of their own because their fallbacks are empty.
std::string DefaultValue(const Option& o) {
  return o.kind == Option::Kind::kSwitch ? "false" : std::string(o.fallback);
}

// Manual page text: a leading dot or quote would start a request, a backslash an escape.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // Roff may typeset a bare hyphen as a different character; escaped, us-east-1 becomes
      // us\-east\-1 and can be copied from the page.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // Added after the loop, which would otherwise turn the backslash of \& into \e.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string DefaultsFile() {
  std::string out(kDefaultsPreamble);
  for (const Option& o : Options()) {
    if (o.env.empty()) continue;
    // The # is written once for the help line, so a help text must not contain a line feed: its
    // rest would stand uncommented.
    out += "\n# -";
    out += o.name;
    out += ": ";
    out += o.help;
    out += "\n#";
    out += o.env;
    out += '=';
    out += Quoted(DefaultValue(o));
    out += '\n';
  }
  return out;
}

std::string ManEnvironment() {
  std::string out =
      "[ENVIRONMENT]\n"
      "Every option takes its default from an environment variable; an option given on the\n"
      "command line overrides it. A variable set to the empty text counts as set.\n"
      "Switches read from the environment accept 1, on, yes, true and 0, no, off, false in any\n"
      "case; any other value leaves the switch off.\n";
  for (const Option& o : Options()) {
    if (o.env.empty()) continue;
    out += ".TP\n.B ";
    out += Roff(o.env);
    out += "\nDefault of \\fB\\-";
    out += Roff(o.name);
    out += "\\fR; ";
    const std::string value = DefaultValue(o);
    if (o.kind == Option::Kind::kSwitch) {
      out += "off when unset.\n";
    } else if (value.empty()) {
      out += "empty when unset.\n";
    } else {
      out += "\\(lq" + Roff(value) + "\\(rq when unset.\n";
    }
  }
  return out;
}

}  // namespace tarvel::cmd
