/*
 * Checks, as tables of cases, how a request path is cleaned and how method, path and query are
 * turned into a route. The first table drives CleanPath and then hands the same paths to
 * ChooseRoute, so the two cannot drift apart on which paths count as clean. The second expects a
 * kind, location and status with an exit path configured. The third passes an empty exit path,
 * which switches off the redirects along with the exit endpoint.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace tarvel::http {
namespace {

// Has to stay in clean form and differ from every cleaned path in the CleanPath table, because a
// GET for each of those is expected to be proxied.
constexpr std::string_view kExit = "/ombrix/tarvel-gw/exit";

TEST(CleanPath, LexicalRules) {
  // A final slash survives cleaning but a final dot does not bring one: "/a/b/../" loses "b" and
  // keeps its slash, giving "/a/", while "/a/b/." gives "/a/b". Parent references stop at the
  // root, so "/a/../.." is "/".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"/bucket/key", "/bucket/key"},
      {"/bucket//key", "/bucket/key"},
      {"//bucket///key//", "/bucket/key/"},
      {"/a/./b/../c", "/a/c"},
      {"/a/b/", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../..", "/"},
      {"/a/../../", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..b/c", "/a/..b/c"},  // "..b" and "..." are names, not parent references
      {"/.../a", "/.../a"},
      {"/.a/b.", "/.a/b."},
      {"a/b", "/a/b"},  // always rooted
      {"..", "/"},
      {"/a%2F..", "/a%2F.."},  // escapes are not decoded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(c.want), c.want) << '"' << c.want << '"';
    // The router redirects exactly the paths that cleaning changes.
    EXPECT_EQ(ChooseRoute("GET", c.in, "", kExit).kind == Route::Kind::kRedirect,
              std::string(c.in) != c.want)
        << '"' << c.in << '"';
    EXPECT_EQ(ChooseRoute("GET", c.want, "", kExit).kind, Route::Kind::kProxy)
        << '"' << c.want << '"';
  }
}

TEST(ChooseRoute, ExitEndpointOn) {
  using K = Route::Kind;
  // The location is the cleaned path, with "?" and the query added only when the query is not
  // empty: "/a/./b/../c" with "x=1&y" gives "/a/c?x=1&y", but "/.." with no query gives a bare
  // "/".
  const struct {
    const char* method;
    const char* path;
    const char* query;
    K kind;
    const char* location;
  } cases[] = {
      {"GET", "/bucket/key", "", K::kProxy, ""},
      {"PUT", "/bucket//key", "", K::kRedirect, "/bucket/key"},
      {"GET", "/a/./b/../c", "x=1&y", K::kRedirect, "/a/c?x=1&y"},
      {"DELETE", "/..", "", K::kRedirect, "/"},
      {"GET", "", "", K::kRedirect, "/"},
      {"GET", "/a/b/", "uploads", K::kProxy, ""},
      {"GET", "/ombrix/tarvel-gw/exit", "", K::kExit, ""},
      {"HEAD", "/ombrix/tarvel-gw/exit", "", K::kExit, ""},
      {"GET", "/ombrix/tarvel-gw/exit", "now", K::kExit, ""},
      {"PUT", "/ombrix/tarvel-gw/exit", "", K::kProxy, ""},
      {"POST", "/ombrix/tarvel-gw/exit", "", K::kProxy, ""},
      {"get", "/ombrix/tarvel-gw/exit", "", K::kProxy, ""},  // methods are case-sensitive
      {"GET", "/ombrix/tarvel-gw/exit/", "", K::kProxy, ""},
      {"GET", "/ombrix/tarvel-gw/exit/x", "", K::kProxy, ""},
      {"GET", "/ombrix/tarvel-gw", "", K::kProxy, ""},
      // Cleaned first, so a roundabout spelling of the exit path is redirected, not served.
      {"GET", "/ombrix//tarvel-gw/exit", "", K::kRedirect, "/ombrix/tarvel-gw/exit"},
      {"GET", "/x/../ombrix/tarvel-gw/exit", "a=b", K::kRedirect, "/ombrix/tarvel-gw/exit?a=b"},
  };
  for (const auto& c : cases) {
    const Route r = ChooseRoute(c.method, c.path, c.query, kExit);
    SCOPED_TRACE(std::string(c.method) + " \"" + c.path + "\" ?" + c.query);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.location, c.location);
    // Only a redirect carries a status; for the other kinds the field stays 0.
    EXPECT_EQ(r.status, c.kind == K::kRedirect ? 301 : 0);
  }
}

TEST(ChooseRoute, ExitEndpointOffProxiesEverything) {
  // The first three paths would be redirected if an exit path were set. Here they must pass
  // through uncleaned, so that doubled slashes in a key are kept.
  for (const char* path : {"/bucket//key", "/..", "", "/ombrix/tarvel-gw/exit"}) {
    for (const char* method : {"GET", "HEAD", "PUT"}) {
      const Route r = ChooseRoute(method, path, "q=1", "");
      EXPECT_EQ(r.kind, Route::Kind::kProxy) << method << " \"" << path << '"';
      EXPECT_EQ(r.location, "");
    }
  }
}

}  // namespace
}  // namespace tarvel::http
