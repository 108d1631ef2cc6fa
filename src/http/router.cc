/*
 * Decides from the method and the raw path whether a request is proxied, redirected or taken by
 * the exit endpoint. A scan without allocation settles paths already in clean form; the others are
 * rebuilt element by element and compared with the original. Nothing is percent-decoded, so an
 * encoded dot or slash counts as ordinary characters.
 */
#include "http/router.h"

#include <vector>

namespace tarvel::http {

namespace {

// A rooted path with no empty, "." or ".." element is its own clean form; most are.
bool alreadyClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view e = path.substr(i, j - i);
    // An empty last element is only a trailing slash: "/a/" ends with i = 3 and j = 3, the path's
    // size, and passes, while "//" stops at j = 1 and fails.
    if (e == "." || e == ".." || (e.empty() && j != path.size())) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view e : elems) {
    out += '/';
    out += e;
  }
  // An empty path leaves out empty, so the first test keeps back() from being called on an empty
  // view. "/a/.." also comes out as "/".
  if (out.empty() || path.back() == '/') out += '/';
  return out;
}

Route ChooseRoute(std::string_view method, std::string_view path, std::string_view rawQuery,
                  std::string_view exitPath) {
  Route r;
  if (exitPath.empty()) return r;
  if (alreadyClean(path)) {
    if (path == exitPath && (method == "GET" || method == "HEAD")) r.kind = Route::Kind::kExit;
    return r;
  }
  std::string clean = CleanPath(path);
  if (clean != path) {
    r.kind = Route::Kind::kRedirect;
    r.status = 301;
    r.location = std::move(clean);
    if (!rawQuery.empty()) {
      r.location += '?';
      r.location += rawQuery;
    }
    return r;
  }
  if (path == exitPath && (method == "GET" || method == "HEAD")) r.kind = Route::Kind::kExit;
  return r;
}

}  // namespace tarvel::http
