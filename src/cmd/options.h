// Every option in one table: its name, the environment variable that gives its default, the
// built-in default and the help text. The environment, the command line and the packaged
// configuration file are all read off it, so none of them can drift from the others.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/settings.h"

namespace tarvel::cmd {

struct Option {
  enum class Kind { kSwitch, kText, kSecret };  // a secret's default is never shown
  std::string_view name;
  std::string_view env;       // empty: the option has no variable
  Kind kind;
  std::string_view fallback;  // a text's built-in default; switches start off
  std::string_view help;
  bool Settings::*toggle = nullptr;
  std::string Settings::*text = nullptr;
};

std::span<const Option> Options();

}  // namespace tarvel::cmd
