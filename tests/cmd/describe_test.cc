/*
 * Feeds the text of DefaultsFile to a real shell and compares the variables it ends up with
 * against Options(). As shipped, the file must set none of the options' variables; with its
 * assignments uncommented, it must give each one its default.
 */
#include "cmd/describe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "cmd/options.h"

namespace tarvel::cmd {
namespace {

// The variables a POSIX shell is left with after reading the file (systemd reads the same
// VAR=value and "quoted" lines).
std::map<std::string, std::string> Sourced(const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / "tarvel-describe-test.env";
  std::ofstream(path) << text;
  // env -i keeps variables of the test's own environment out of the result. The && skips set when
  // sourcing fails, and error text merged in by 2>&1 is dropped later unless it looks like an
  // entry.
  const std::string command =
      "env -i /bin/sh -c '. \"" + path.string() + "\" && set' 2>&1";
  std::map<std::string, std::string> vars;
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[4096];
  std::string all;
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) all += line;
  // Waits for the shell to end before its input file is removed.
  if (pipe != nullptr) ::pclose(pipe);
  std::filesystem::remove(path);
  // dash's `set` prints NAME='value', quotes escaped as '"'"'.
  static const std::regex entry(R"(^([A-Z_]+)='((?:[^']|'"'"')*)'$)");
  std::istringstream lines(all);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, entry)) {
      // Undoes the shell's quoting: it'"'"'s becomes it's again.
      vars[m[1]] = std::regex_replace(m[2].str(), std::regex(R"('"'"')"), "'");
    }
  }
  return vars;
}

TEST(DefaultsFile, SetsNothingAsShippedAndEveryDefaultWhenUncommented) {
  const std::string file = DefaultsFile();
  const auto shipped = Sourced(file);
  for (const Option& o : Options()) {
    if (!o.env.empty()) {
      EXPECT_EQ(shipped.count(std::string(o.env)), 0u) << o.env;
    }
  }

  std::string uncommented;
  std::istringstream lines(file);
  for (std::string l; std::getline(lines, l);) {
    // Only a # directly before NAME= is removed, so prose comments with a space after the # stay
    // comments.
    uncommented += std::regex_replace(l, std::regex("^#([A-Z_]+=)"), "$1") + "\n";
  }
  const auto all = Sourced(uncommented);
  for (const Option& o : Options()) {
    if (o.env.empty()) continue;
    // A switch is written to the file as false, whatever its fallback says.
    const std::string want = o.kind == Option::Kind::kSwitch ? "false" : std::string(o.fallback);
    ASSERT_EQ(all.count(std::string(o.env)), 1u) << o.env;
    EXPECT_EQ(all.at(std::string(o.env)), want) << o.env;
    EXPECT_NE(file.find(std::string(o.help)), std::string::npos) << o.name;
  }
}

}  // namespace
}  // namespace tarvel::cmd
