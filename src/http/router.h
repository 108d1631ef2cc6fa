// The gateway's routing decision, kept free of I/O: every request goes to the proxy, except,
// when there is an exit path, requests for unclean paths (redirected to the clean one) and GET
// or HEAD on the exit path.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::http {

// The shortest path naming the same thing by purely lexical processing: one slash for many,
// no "." elements, no ".." with the element before it, no ".." at the root. The result begins
// with "/" and keeps the original's trailing slash (but is never "//"); "" gives "/".
std::string CleanPath(std::string_view path);

struct Route {
  enum class Kind { kProxy, kRedirect, kExit };
  Kind kind = Kind::kProxy;
  int status = 0;        // kRedirect: 301
  std::string location;  // kRedirect: the clean path, with "?query" when there is a query
};

// `path` and `rawQuery` as they appear in the request target (the query without its "?");
// an empty `exitPath` turns the exit endpoint, and with it the redirects, off.
Route ChooseRoute(std::string_view method, std::string_view path, std::string_view rawQuery,
                  std::string_view exitPath);

}  // namespace tarvel::http
