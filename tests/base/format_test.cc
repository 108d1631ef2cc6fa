/*
 * Checks that Format renders each argument according to its conversion and marks mismatches in the
 * output, and that Quote yields a double-quoted text with unprintable content escaped.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <system_error>

#include "base/error.h"

namespace tarvel {
namespace {

TEST(Sprintf, Conversions) {
  const std::string text = "a\"b";
  EXPECT_EQ(Format("%s|%v|%q", text, text, text), "a\"b|a\"b|\"a\\\"b\"");
  EXPECT_EQ(Format("%d %d %v %x", -42, 7u, true, 255), "-42 7 true ff");
  // The explicit length keeps the leading zero byte, which would otherwise end the text. Each byte
  // gives two digits, so 0x00 stays "00".
  EXPECT_EQ(Format("%x", std::string_view("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(Format("100%% %s", "done"), "100% done");
  EXPECT_EQ(Format("%v", std::make_error_code(std::errc::no_such_file_or_directory)),
            "No such file or directory");
  EXPECT_EQ(Format("failed: %v", Error::FromText("bad key")), "failed: bad key");
  EXPECT_EQ(Format("no conversions"), "no conversions");
}

TEST(Sprintf, MismatchedArgumentsAreShownNotDropped) {
  // A format that does not fit its arguments still returns text, with the marker standing where
  // the problem is.
  EXPECT_EQ(Format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Format("%s", "one", 2), "one%!(EXTRA 2)");
  EXPECT_EQ(Format("trailing %"), "trailing %!(NOVERB)");
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"localhost:9000", R"("localhost:9000")"},
      {"back\\slash \"quoted\"", R"("back\\slash \"quoted\"")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u0085\u00a0\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"bad \xff \xc3 \xed\xa0\x80 \xc0\xaf", R"("bad \xff \xc3 \xed\xa0\x80 \xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvel
