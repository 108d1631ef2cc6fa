/*
 * Parses options into variables owned by the caller. Each definition stores a raw pointer to its
 * target and fixes the default text at that moment, so targets must hold their defaults beforehand
 * and outlive parsing. Parse writes to them as it goes: a later repeat of an option overrides an
 * earlier one, and an error leaves the values already set in place.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <optional>

#include "base/format.h"

namespace tarvel::cmd {
namespace {

// Narrower than the environment's switches: yes and on are errors here, as is a mixed case such as
// tRUE.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr, *target ? "true" : ""});
}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  std::string shown = target->empty() ? "" : Quote(*target);
  flags_.push_back({std::move(name), std::move(help), nullptr, target, std::move(shown)});
}

void FlagSet::Secret(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target, ""});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [](std::string message) { return ParseResult{Outcome::kError, std::move(message)}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone - is not an option and ends parsing like any other plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = std::string_view(arg).substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name.remove_prefix(1);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string_view> value;
    // Splits at the first = only: -name=a=b gives the value a=b, so base64 padding survives.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when no option of that name is defined, so a program can define its own help
      // or h.
      if (name == "help" || name == "h") return {Outcome::kHelp, {}};
      return fail(Format("flag provided but not defined: -%s", name));
    }
    if (flag->boolTarget != nullptr) {
      // A switch never takes the next argument: with -verbose false the switch goes on, and
      // parsing then stops at false.
      if (!value) {
        *flag->boolTarget = true;
      } else if (auto b = parseBool(*value)) {
        *flag->boolTarget = *b;
      } else {
        return fail(Format("invalid boolean value %q for -%s: parse error", *value, name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail(Format("flag needs an argument: -%s", name));
      // The next argument is taken whatever it looks like, even -- or something that reads like
      // another option.
      value = args[++i];
    }
    *flag->stringTarget = std::string(*value);
  }
  return {};
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves flags_ itself in definition order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->stringTarget != nullptr) out += " string";
    out += "\n    \t" + f->help;
    if (!f->shownDefault.empty()) out += " (default " + f->shownDefault + ")";
    out += '\n';
  }
  return out;
}

}  // namespace tarvel::cmd
