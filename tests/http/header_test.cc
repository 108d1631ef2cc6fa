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

// Views of names and values are taken before the header grows over several blocks, has
// fields replaced and removed, and is moved: the text they show never moves or changes.
TEST(Header, ViewsOutliveGrowthAndRemoval) {
  Header h;
  h.Add("x-first", "one");
  h.AddVerbatim("x-Verbatim", std::string(40, 'v'));
  const std::string_view first = h.Get("X-First");
  const std::string_view name = h.Fields()[1].name;
  const std::string big(5000, 'b');
  for (int i = 0; i < 200; ++i) h.Add("x-n" + std::to_string(i), std::to_string(i));
  h.Add("x-big", big);
  h.Set("x-first", h.Get("x-first"));  // a value taken from the header itself
  h.Set("x-n7", big);
  h.Del("x-verbatim");
  Header moved = std::move(h);
  EXPECT_TRUE(h.Empty());
  EXPECT_EQ(first, "one");
  EXPECT_EQ(name, "x-Verbatim");
  EXPECT_EQ(moved.Get("X-FIRST"), "one");
  EXPECT_EQ(moved.Get("x-n7"), big);
  EXPECT_EQ(moved.Get("x-n199"), "199");
  EXPECT_EQ(moved.Get("x-big"), big);
  EXPECT_FALSE(moved.Has("x-verbatim"));
  ASSERT_EQ(moved.Fields().size(), 202u);
  EXPECT_EQ(moved.Fields()[0].name, "X-First");
  EXPECT_EQ(moved.Fields()[1].name, "X-N0");
  EXPECT_GE(moved.Footprint(), 2 * big.size());
}

TEST(Header, CopiesOwnTheirText) {
  Header a;
  a.Add("x-a", "1");
  a.AddVerbatim("x-b", "2");
  a.Add("x-a", "3");
  Header b = a;
  a.Set("x-a", "changed");
  a = Header();
  EXPECT_EQ(b.Values("X-A"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_EQ(b.Fields()[1].name, "x-b");
  b = b;  // self-assignment keeps the fields
  EXPECT_EQ(b.Fields().size(), 3u);
  b.Clear();
  EXPECT_TRUE(b.Empty());
  b.Add("x-c", "");
  EXPECT_TRUE(b.Has("X-C"));
}

}  // namespace
}  // namespace tarvel::http
