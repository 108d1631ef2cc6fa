// Command-line options: "-name" or "--name", values as "-name=value" or the next argument,
// switches as "-name" or "-name=bool", usage text generated from the definitions.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tarvel::cmd {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // the complaint, without a line feed, for kError
  };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The target's current value is the default that the usage text shows.
  void Bool(std::string name, bool* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  // A text option whose default is never shown.
  void Secret(std::string name, std::string* target, std::string help);

  // Stops at the first argument that is not an option, or after "--".
  ParseResult Parse(std::span<const std::string> args);

  // "Usage of <program>:" and one entry per option, in alphabetical order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool* boolTarget = nullptr;
    std::string* stringTarget = nullptr;
    std::string shownDefault;  // empty: none shown
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace tarvel::cmd
