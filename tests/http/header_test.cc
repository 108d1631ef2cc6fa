#include "http/header.h"

#include <gtest/gtest.h>

namespace tarvel::http {
namespace {

TEST(CanonicalHeaderKey, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-AMZ-DATE", "X-Amz-Date"},
      {"x-amz-meta-ÿ", "x-amz-meta-ÿ"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"with space", "with space"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, SetAddGetDelIgnoreCase) {
  Header h;
  h.Add("x-amz-meta-a", "1");
  h.Add("Content-Type", "text/plain");
  h.Add("X-Amz-Meta-A", "2");
  EXPECT_EQ(h.Get("X-AMZ-META-A"), "1");
  EXPECT_EQ(h.Values("x-amz-meta-a"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.Fields()[0].name, "X-Amz-Meta-A");

  h.Set("x-amz-meta-a", "3");
  EXPECT_EQ(h.Values("X-Amz-Meta-A"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.Fields()[0].name, "X-Amz-Meta-A");  // keeps its place

  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Fields().size(), 1u);
}

}  // namespace
}  // namespace tarvel::http
