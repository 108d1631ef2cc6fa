/*
 * Checks FlagSet by parsing argument lists against one switch and one text option. Parsing goes
 * left to right, stores values through the registered pointers and stops at the first plain word,
 * at "--", at a help request or at an error. The first table compares the stored values, the
 * second the outcome and its message.
 */
#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace tarvel::cmd {
namespace {

// The starting values show what parsing left alone: "unset" differs from the empty text that
// "-text=" stores.
struct Parsed {
  FlagSet::ParseResult result;
  bool on = false;
  std::string text = "unset";
};

// The flag set holds pointers into p, so p must outlive Parse; flags is not used after that.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("prog");
  flags.Bool("on", &p.on, "a switch");
  flags.String("text", &p.text, "a text");
  p.result = flags.Parse(args);
  return p;
}

TEST(FlagSet, AcceptedForms) {
  // When an option is repeated, the last value wins: "-on=true" and then "--on=F" leaves the
  // switch off. Stopping at a plain word is no error, so these rows all end in kOk.
  const struct {
    std::vector<std::string> args;
    bool on;
    std::string text;
  } cases[] = {
      {{}, false, "unset"},
      {{"-on"}, true, "unset"},
      {{"--on"}, true, "unset"},
      {{"-on=true", "--on=F"}, false, "unset"},
      {{"-on=T"}, true, "unset"},
      {{"-text", "v"}, false, "v"},
      {{"--text=v=w"}, false, "v=w"},
      {{"-text="}, false, ""},
      {{"-text", "-on"}, false, "-on"},  // a text option takes the next argument as it is
      {{"-text", "a", "-text", "b"}, false, "b"},
      {{"-on", "false"}, true, "unset"},  // a switch takes no separate value; parsing stops
      {{"word", "-on"}, false, "unset"},
      {{"-", "-on"}, false, "unset"},
      {{"--", "-on"}, false, "unset"},
      {{"-on", "--", "-text", "x"}, true, "unset"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kOk) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.on, c.on) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.text, c.text) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSet, Refusals) {
  // The first problem decides the outcome: in the last row -nope is reported and -h is never
  // reached. Unknown names are shown with one dash even if given with two, while bad syntax is
  // quoted exactly as typed.
  const struct {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-help=1"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"--nope=1"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-on=yes"},
       FlagSet::Outcome::kError,
       R"(invalid boolean value "yes" for -on: parse error)"},
      {{"-on="}, FlagSet::Outcome::kError, R"(invalid boolean value "" for -on: parse error)"},
      {{"-text"}, FlagSet::Outcome::kError, "flag needs an argument: -text"},
      {{"---on"}, FlagSet::Outcome::kError, "bad flag syntax: ---on"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, FlagSet::Outcome::kError, "bad flag syntax: --=x"},
      {{"-on", "-nope", "-h"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.result.error, c.error) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace tarvel::cmd
