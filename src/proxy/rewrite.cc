/*
 * Builds the outbound URL and adjusts the header fields that depend on the SSE-C key or the
 * streaming marker. rewriteTarget joins the endpoint's path and query with the request's through
 * the small string helpers, then either fills in a copy of the ready-made origin or parses a
 * complete text. The helpers work on encoded text and never decode it, so the client's escaping is
 * kept. These steps have to run before signing, since they change what the signature covers.
 */
#include "proxy/rewrite.h"

#include <array>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>

namespace tarvel::proxy {
namespace {

constexpr std::string_view kPresignParams[] = {
    "X-Amz-Algorithm",     "X-Amz-Credential", "X-Amz-Date",          "X-Amz-Expires",
    "X-Amz-SignedHeaders", "X-Amz-Signature",  "X-Amz-Security-Token"};

bool isPresignParam(std::string_view piece) {
  // Without a '=' the whole piece is the name, so a bare X-Amz-Signature is recognised too.
  const auto name = piece.substr(0, piece.find('='));
  for (auto p : kPresignParams) {
    if (name == p) return true;
  }
  return false;
}

std::string base64(const unsigned char* p, std::size_t n) {
  // Four characters for each started group of three bytes: a 32-byte key gives 4 * 11 = 44, a
  // 16-byte MD5 gives 4 * 6 = 24. EVP_EncodeBlock also writes a terminating NUL, which lands on
  // the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  return out;
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  // "/base/" and "/key" would give two slashes, so one is dropped; "/base" and "key" have none, so
  // one is added.
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out.push_back('/');
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

std::string joinQuery(std::string_view endpointQuery, std::string_view requestQuery) {
  if (endpointQuery.empty()) return std::string(requestQuery);
  if (requestQuery.empty()) return std::string(endpointQuery);
  std::string out;
  out.reserve(endpointQuery.size() + 1 + requestQuery.size());
  out.append(endpointQuery).append("&").append(requestQuery);
  return out;
}

std::string withoutPresignParams(std::string_view rawQuery) {
  // Queries without such a name are returned byte for byte, empty pieces included.
  if (rawQuery.find("X-Amz-") == std::string_view::npos) return std::string(rawQuery);
  std::string out;
  out.reserve(rawQuery.size());
  while (true) {
    const auto amp = rawQuery.find('&');
    const auto piece = rawQuery.substr(0, amp);
    // Empty pieces are dropped along with the presign parameters: "a=1&&X-Amz-Date=2&b=3" becomes
    // "a=1&b=3". The separator is added only between kept pieces.
    if (!piece.empty() && !isPresignParam(piece)) {
      if (!out.empty()) out.push_back('&');
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return out;
}

boost::urls::url endpointOrigin(boost::urls::url_view endpoint) {
  // An empty result has no scheme, which sends rewriteTarget down its text route.
  if (!endpoint.has_scheme() || !endpoint.has_authority()) return {};
  std::string text(endpoint.scheme());
  text.append("://").append(endpoint.encoded_authority());
  auto u = boost::urls::parse_uri(text);
  return u ? boost::urls::url(*u) : boost::urls::url();
}

void rewriteTarget(http::Request& out, boost::urls::url_view endpoint,
                   const boost::urls::url& origin) {
  const std::string_view prefix = endpoint.encoded_path();
  const std::string_view endpointQuery = endpoint.encoded_query();
  std::string_view path = out.url.encoded_path();
  std::string_view query = out.url.encoded_query();
  // Mostly path and query go as the client sent them: no endpoint path or query, no presign
  // parameters. Only the others are put together anew.
  std::string joinedPath, joinedQuery;
  // An endpoint path of "/" adds nothing to a path that already starts with a slash. An empty
  // request path is joined as well, so that it becomes at least "/".
  if ((!prefix.empty() && prefix != "/") || !path.starts_with('/')) {
    // joinedPath is declared outside this block because path becomes a view of it and is read
    // until the URL is built.
    joinedPath = singleJoiningSlash(prefix, path);
    path = joinedPath;
  }
  if (!endpointQuery.empty() || query.find("X-Amz-") != std::string_view::npos) {
    // If only presign parameters were there, the endpoint's query is left alone, with no stray
    // "&".
    joinedQuery = joinQuery(endpointQuery, withoutPresignParams(query));
    query = joinedQuery;
  }
  // The origin with path and query set costs less than parsing the whole URL. Boost.URL's path
  // setter, though, turns "/" into "/./", "//x" into "/.//x" and "/./" into "/././": paths
  // starting so are built as text. Its authority setter costs more than a parse.
  if (origin.has_scheme() && path.size() > 1 && path[1] != '/' && path[1] != '.') {
    boost::urls::url u;
    // Room for the whole URL is reserved first, so that the setters need not grow the buffer.
    u.reserve(origin.size() + path.size() + 1 + query.size());
    u = origin;
    u.set_encoded_path(path);
    if (!query.empty()) u.set_encoded_query(query);
    out.url = std::move(u);  // last: path and query may be views of it
    return;
  }
  std::string text;
  text.reserve(endpoint.scheme().size() + 3 + endpoint.encoded_authority().size() + path.size() +
               1 + query.size());
  // The text is complete before out.url is assigned, as path and query may still point into it.
  text.append(endpoint.scheme()).append("://").append(endpoint.encoded_authority()).append(path);
  if (!query.empty()) text.append("?").append(query);
  if (auto u = boost::urls::parse_uri(text)) out.url = *u;
}

void setSSECHeaders(http::Header& h, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md5{};
  unsigned int md5Len = 0;
  // The MD5 is taken over the raw key bytes, not over their base64 form, as SSE-C requires.
  EVP_Digest(key.data(), key.size(), md5.data(), &md5Len, EVP_md5(), nullptr);
  h.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "AES256");
  h.Set("X-Amz-Server-Side-Encryption-Customer-Key",
        base64(reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  h.Set("X-Amz-Server-Side-Encryption-Customer-Key-MD5", base64(md5.data(), md5Len));
}

void mapECDSAMarker(http::Header& h) {
  const auto v = h.Get("X-Amz-Content-Sha256");
  // Only these two exact values are replaced; the trailer variant keeps its suffix, so an
  // announced trailer is still expected.
  if (v == "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD") {
    h.Set("X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  } else if (v == "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER") {
    h.Set("X-Amz-Content-Sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER");
  }
}

}  // namespace tarvel::proxy
