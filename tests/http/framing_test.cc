#include "http/framing.h"

#include <gtest/gtest.h>

namespace tarvel::http {
namespace {

// The gateway's table (tests/proxy/framing_test.cc) sends real requests; here the parser's
// reading is set apart from the field, which a real request cannot do.
TEST(Framing, ChunkedOnlyWhereTheParserReadsItSo) {
  Header h;
  h.Add("Transfer-Encoding", "chunked");
  EXPECT_FALSE(CheckFraming(11, h, 1, true));
  const auto fault = CheckFraming(11, h, 1, false);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 400);
}

}  // namespace
}  // namespace tarvel::http
