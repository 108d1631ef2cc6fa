/*
 * Exercises targetRefusal, which gives a reason to refuse a request target or nothing when it may
 * pass. One test drives the query parameter count to its limit, the other pairs paths with
 * endpoints to show when dot segments matter. Both compare against parsed views, so the strings
 * behind them have to stay alive.
 */
#include "proxy/target_check.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace tarvel::proxy {
namespace {

// A view into a string literal, which lives as long as the program.
const boost::urls::url_view kNoPrefix = boost::urls::parse_uri("http://s3.local").value();

// Joins n parameters "a": pieces(3) is "a&a&a". Any n below 2 gives a single "a".
std::string pieces(int n, const std::string& sep = "&") {
  std::string q = "a";
  for (int i = 1; i < n; ++i) q += sep + "a";
  return q;
}

TEST(TargetRefusal, QueryParameterLimit) {
  const struct {
    std::string query;
    // 10000 parameters still pass and 10001 do not. A ";" does not separate, so 20000 pieces
    // joined by it count as one.
    bool refused;
  } cases[] = {
      {pieces(10000), false},          {pieces(10001), true},
      {pieces(10000) + "&&&&", false},  // empty pieces name no parameter
      {pieces(10000, "&&"), false},    {pieces(20000, ";"), false},  // one parameter
  };
  for (const auto& c : cases) {
    // Named because the parsed view points into it.
    const std::string target = "/b?" + c.query;
    const auto got = targetRefusal(boost::urls::parse_origin_form(target).value(), kNoPrefix);
    EXPECT_EQ(got.value_or(""), c.refused ? "more than 10000 query parameters" : "")
        << c.query.substr(0, 20) << "... " << c.query.size();
  }
}

// Under an endpoint's path nothing may climb out of it; without one, keys holding "." and ".."
// segments are forwarded as they are.
TEST(TargetRefusal, DotSegmentsUnderEndpointPath) {
  const struct {
    const char* path;
    // Judged after percent-decoding, with %2F as a separator: "%2e%2f%2e" holds two "." segments,
    // while "%2e%2e%2e" is the plain name "...".
    bool dots;
  } cases[] = {
      {"/../other", true},          {"/bucket/..", true},
      {"/bucket/./key", true},      {"/%2e%2e/other", true},
      {"/%2E./other", true},        {"/bucket/.%2E", true},
      {"/bucket/..%2fother", true},  // a server in front of the store may decode %2F
      {"/bucket/..%2F", true},      {"/bucket/key..", false},
      {"/bucket/...", false},       {"/bucket/.hidden", false},
      {"/bucket/a.b/c", false},     {"/bucket/%2e%2e%2e", false},
      {"/bucket/%2e%2f%2e", true},  {"/", false},
  };
  const struct {
    const char* endpoint;
    // A lone "/" counts as no path.
    bool prefix;
  } endpoints[] = {
      {"http://s3.local/base", true},
      {"http://s3.local/base/", true},
      {"http://s3.local/", false},
      {"http://s3.local", false},
  };
  for (const auto& e : endpoints) {
    const auto endpoint = boost::urls::parse_uri(e.endpoint).value();
    for (const auto& c : cases) {
      const std::string target = std::string(c.path) + "?list-type=2";
      const auto got = targetRefusal(boost::urls::parse_origin_form(target).value(), endpoint);
      // Both conditions must hold, so 18 of the 60 pairs are refused.
      EXPECT_EQ(got.has_value(), c.dots && e.prefix) << e.endpoint << " " << c.path;
    }
  }
  const std::string target = "/../other";
  EXPECT_EQ(targetRefusal(boost::urls::parse_origin_form(target).value(),
                          boost::urls::parse_uri("http://s3.local/base").value()),
            "\".\" or \"..\" path segment under the endpoint's path \"/base\"");
}

}  // namespace
}  // namespace tarvel::proxy
