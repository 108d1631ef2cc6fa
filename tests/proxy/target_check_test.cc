#include "proxy/target_check.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace tarvel::proxy {
namespace {

std::string pieces(int n, const std::string& sep = "&") {
  std::string q = "a";
  for (int i = 1; i < n; ++i) q += sep + "a";
  return q;
}

TEST(TargetRefusal, QueryParameterLimit) {
  const struct {
    std::string query;
    bool refused;
  } cases[] = {
      {pieces(10000), false},          {pieces(10001), true},
      {pieces(10000) + "&&&&", false},  // empty pieces name no parameter
      {pieces(10000, "&&"), false},    {pieces(20000, ";"), false},  // one parameter
  };
  for (const auto& c : cases) {
    const std::string target = "/b?" + c.query;
    const auto got = targetRefusal(boost::urls::parse_origin_form(target).value());
    EXPECT_EQ(got.value_or(""), c.refused ? "more than 10000 query parameters" : "")
        << c.query.substr(0, 20) << "... " << c.query.size();
  }
}

}  // namespace
}  // namespace tarvel::proxy
