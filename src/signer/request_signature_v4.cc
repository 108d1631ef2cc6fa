/*
 * Signs request headers with AWS Signature Version 4 and holds the building blocks that streaming
 * signing shares. SignV4 sets the headers, collects and sorts the signed ones, and builds the
 * canonical request, the scope and, from both, the string to sign. The signing key comes from a
 * small per-thread cache, and the signature goes into Authorization. The Append functions add to
 * what a buffer holds, so reused buffers are cleared first. With a trailer, the body is framed
 * after signing.
 */
#include "signer/request_signature_v4.h"

#include <array>

#include <algorithm>
#include <map>
#include <set>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "s3utils/utils.h"
#include "signer/request_signature_streaming_unsigned_trailer.h"

namespace tarvel::signer {

const HeaderNameSet signingExcludedHeaders = {"Accept-Encoding", "Authorization", "User-Agent"};
const HeaderNameSet streamingExcludedHeaders = {"Authorization", "User-Agent", "Content-Type"};

namespace {


constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; false on a malformed escape.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie within s: in "%41" the index i + 2 is 2, below the size 3, while "%4"
      // fails with 2 against 2.
      if (i + 2 >= s.size()) return false;
      const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return true;
}

// Unreserved characters as they are, everything else (a space too) as an upper-case escape.
void appendQueryEscaped(std::string& out, std::string_view s) {
  boost::urls::encode(s, boost::urls::unreserved_chars, {},
                      boost::urls::string_token::append_to(out));
}

// Length of the white-space character at s[0] (Unicode White_Space, as UTF-8), or 0.
std::size_t spaceLength(std::string_view s) {
  // Read as unsigned, since a plain char may be negative and would then not equal 0xC2 or 0xE2. s
  // must hold at least one byte.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

unsigned char lowerByte(char c) { return static_cast<unsigned char>(LowerASCII(c)); }

// Byte order of the lower-case forms, without making them.
bool lessFold(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerByte(a[i]), y = lowerByte(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

void appendLower(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  // s must not view out itself, as the resize may move its memory.
  out.resize(at + s.size());
  std::transform(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](char c) { return static_cast<char>(lowerByte(c)); });
}

// "aws-chunked" first and once, then the client's own codings: the store takes the framing
// off and keeps the rest as the object's encoding.
void markAwsChunked(http::Header& h) {
  std::string value = "aws-chunked";
  for (const std::string_view v : h.Values("Content-Encoding")) {
    http::ForEachListItem(v, [&value](std::string_view item) {
      if (!EqualFold(item, "aws-chunked")) value.append(",").append(item);
    });
  }
  // Set comes after the loop, since the items are views into the values it replaces. A client's
  // "gzip" becomes "aws-chunked,gzip".
  h.Set("Content-Encoding", value);
}

bool isExcluded(std::string_view name, const HeaderNameSet& excluded) {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& e) { return EqualFold(name, e); });
}

// Stable, by lower-case name. A request signs a handful of fields: sorted in place then,
// without the buffer std::stable_sort allocates.
void sortFields(SignedFields& fields) {
  const auto less = [](const SignedField& a, const SignedField& b) {
    return lessFold(a.name, b.name);
  };
  if (fields.size() > 32) {
    std::stable_sort(fields.begin(), fields.end(), less);
    return;
  }
  // Insertion sort: a field moves left only past names strictly greater than its own, so equal
  // names keep their order, which decides the order of their joined values. The cost is quadratic,
  // hence the limit of 32 above.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const SignedField f = fields[i];
    std::size_t j = i;
    for (; j > 0 && less(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
}

// Could the byte start a white-space character (ASCII, or the lead byte of one in UTF-8)?
bool maySpace(unsigned char c) {
  // May say yes wrongly, which costs AppendTrimmed just its slower path: 0xC2 also starts the
  // pound sign. A wrong no would let white space through uncollapsed.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

// The last keys derived on this thread: a key changes once a day per secret, region and
// service, and four HMACs per request would otherwise be spent on it. A secret is wiped when it
// leaves, replaced after a rotation or at the thread's end; a key wipes itself, and is
// overwritten whole when replaced.
struct SigningKeyCache {
  struct Entry {
    std::string secret, date, region, service;
    HmacSha256Key key;

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { Wipe(secret); }
  };
  static constexpr std::size_t kSize = 4;
  std::array<Entry, kSize> entries;
  std::size_t next = 0;

  const HmacSha256Key* find(std::string_view secret, std::string_view date,
                            std::string_view region, std::string_view service) const {
    // An empty date marks a slot not filled yet. The pointer is good until add reuses the slot, so
    // SigningKey copies the key at once.
    for (const auto& e : entries) {
      if (e.date == date && e.secret == secret && e.region == region && e.service == service &&
          !e.date.empty()) {
        return &e.key;
      }
    }
    return nullptr;
  }
  void add(std::string_view secret, std::string_view date, std::string_view region,
           std::string_view service, const HmacSha256Key& key) {
    Entry& e = entries[next];
    // Slots are reused in turn, 0, 1, 2, 3 and then 0 again, so the oldest entry goes first even
    // if it was used a moment ago.
    next = (next + 1) % kSize;
    Wipe(e.secret);  // before a longer secret makes the text give its memory back
    e.secret.assign(secret);
    e.date.assign(date);
    e.region.assign(region);
    e.service.assign(service);
    e.key = key;
  }
};

// Chains four HMACs, the first keyed with the prefixed secret and the others with the result
// before: date, region, service, then the fixed ending that AppendScope also writes. Region comes
// before date in this parameter list but after it in SigningKey's; both are string views, so the
// compiler would not notice a swap.
HmacSha256Key deriveSigningKey(std::string_view secretAccessKey, std::string_view region,
                               std::string_view date, std::string_view serviceType) {
  std::string key;
  key.reserve(4 + secretAccessKey.size());  // no regrowth leaves a copy behind
  key.append("AWS4").append(secretAccessKey);
  Digest dateKey = HmacSha256(key, date);
  Wipe(key);
  Digest regionKey = HmacSha256(asText(dateKey), region);
  Digest service = HmacSha256(asText(regionKey), serviceType);
  Digest signingKey = HmacSha256(asText(service), "aws4_request");
  HmacSha256Key out(asText(signingKey));
  // An intermediate digest can stand in for the secret within its scope, so these are wiped from
  // the stack too.
  for (Digest* d : {&dateKey, &regionKey, &service, &signingKey}) Wipe(d->data(), d->size());
  return out;
}

// Texts every signature builds, kept per thread: their room stays from one request to the
// next instead of being allocated for each.
struct Scratch {
  std::string date, hashedPayload, query, path, canonicalRequest, scope, stringToSign, auth;
  SignedFields fields;

  // A request with a huge header leaves no huge buffers behind.
  void trim() {
    constexpr std::size_t kKeep = 16 << 10;
    // Date, scope and string to sign are left out: their length does not depend on the request's
    // headers, path or query.
    for (std::string* s : {&hashedPayload, &query, &path, &canonicalRequest, &auth}) {
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
    if (fields.capacity() * sizeof(SignedField) > kKeep) SignedFields().swap(fields);
  }
};

}  // namespace

http::Request& SignV4(http::Request& req, const SigningConfig& cfg) {
  // Without both credentials the request goes back untouched: no date, no signature and no trailer
  // framing.
  if (cfg.accessKeyID.empty() || cfg.secretAccessKey.empty()) return req;

  thread_local Scratch t;
  t.date.clear();
  appendAmzDate(t.date, cfg.time);
  const std::string_view xAmzDate = t.date;
  req.header.Set("X-Amz-Date", xAmzDate);
  if (!cfg.sessionToken.empty() && req.header.Get("x-amz-s3session-token").empty()) {
    req.header.Set("X-Amz-Security-Token", cfg.sessionToken);
  }
  // The trailer's headers must be in place before the fields are collected, or they would go out
  // unsigned.
  const bool hasTrailer = cfg.trailer && !cfg.trailer->Empty();
  if (hasTrailer) {
    std::set<std::string> seen;
    for (const auto& f : cfg.trailer->Fields()) {
      std::string name = toLower(f.name);
      if (seen.insert(name).second) req.header.Add("X-Amz-Trailer", name);
    }
    markAwsChunked(req.header);
    // Still the plain payload length here; StreamingUnsignedV4 later replaces req.contentLength
    // with the framed one.
    req.header.Set("x-amz-decoded-content-length", std::to_string(req.contentLength));
  }

  t.hashedPayload.assign(HashedPayload(req.header));  // a copy: the sts case drops the header
  // The value copied above still goes into the canonical request; the header itself is neither
  // signed nor sent.
  if (cfg.service == "sts") req.header.Del("X-Amz-Content-Sha256");

  // One list of the signed fields and one date text serve every step.
  CollectSignedFields(t.fields, req.header, signingExcludedHeaders);
  t.query = UseCanonicalQuery(req.url);
  t.path = req.url.path();
  t.canonicalRequest.clear();
  AppendCanonicalRequest(t.canonicalRequest, {.method = req.method,
                                              .path = t.path,
                                              .query = t.query,
                                              .host = SignedHost(req),
                                              .fields = &t.fields,
                                              .hashedPayload = t.hashedPayload});
  // The first eight characters are the day; scope and key must use the same one, or the signature
  // does not match.
  const std::string_view date = xAmzDate.substr(0, 8);
  t.scope.clear();
  AppendScope(t.scope, date, cfg.region, cfg.service);
  t.stringToSign.clear();
  AppendStringToSign(t.stringToSign, xAmzDate, t.scope, t.canonicalRequest);
  const HmacSha256Key signingKey = SigningKey(cfg.secretAccessKey, date, cfg.region, cfg.service);

  t.auth.clear();
  t.auth.append(kAlgorithm).append(" Credential=").append(cfg.accessKeyID).append("/");
  t.auth.append(t.scope).append(", SignedHeaders=");
  AppendSignedHeaders(t.auth, t.fields);
  t.auth.append(", Signature=");
  AppendSignature(t.auth, signingKey, t.stringToSign);
  req.header.Set("Authorization", t.auth);
  t.trim();

  // The length is passed by value, so the call can overwrite req.contentLength and still know the
  // plain length.
  if (hasTrailer) return StreamingUnsignedV4(req, cfg, req.contentLength);
  return req;
}

std::string_view HashedPayload(const http::Header& h) {
  const std::string_view v = h.Get("X-Amz-Content-Sha256");
  return v.empty() ? std::string_view("UNSIGNED-PAYLOAD") : v;
}

// Decodes names and values and escapes them again, so that different spellings of one query give
// the same text. Names are sorted in decoded form, and a repeated name keeps its values in the
// order sent: "b=2&a=x+y&b=1" becomes "a=x%20y&b=2&b=1".
std::string CanonicalQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> pairs;  // ordered by decoded name
  std::string name, value;
  std::size_t start = 0;
  // With no further '&', end is the size and start becomes size + 1, which ends the loop. A
  // trailing '&' gives one more, empty piece, which is skipped.
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without '=', eq is npos, so the whole piece is the name and the value is empty: "acl" comes
    // out as "acl=".
    const std::string_view rawName = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // A URL cannot hold a malformed escape; only raw text can, which callers refuse first.
    if (!queryUnescape(rawName, name) || !queryUnescape(rawValue, value)) continue;
    pairs[name].push_back(value);
  }
  std::string out;
  for (const auto& [n, values] : pairs) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      appendQueryEscaped(out, n);
      out += '=';
      appendQueryEscaped(out, v);
    }
  }
  return out;
}

// Writes the canonical form back into the URL, so that the query sent matches the one signed. A
// bare "?" is removed, and a query already canonical is left alone.
std::string UseCanonicalQuery(boost::urls::url& url) {
  std::string query = CanonicalQuery(url.encoded_query());
  if (query.empty()) {
    if (url.has_query()) url.remove_query();
  } else if (query != std::string_view(url.encoded_query())) {
    url.set_encoded_query(query);
  }
  return query;
}

std::string_view SignedHost(const http::Request& req) {
  const std::string_view header = req.header.Get("host");
  if (!header.empty() && header != req.host) return header;
  if (!req.host.empty()) return req.host;
  return req.url.encoded_host_and_port();
}

void CollectSignedFields(SignedFields& out, const http::Header& h, const HeaderNameSet& excluded) {
  out.clear();
  out.reserve(h.Fields().size() + 1);
  bool host = false;
  for (const auto& f : h.Fields()) {
    if (isExcluded(f.name, excluded)) continue;
    host = host || EqualFold(f.name, "host");
    out.push_back({f.name, f.value});
  }
  // The host is signed even when the header is absent. Its value can stay empty, since
  // AppendCanonicalHeaders writes the host it is given instead.
  if (!host) out.push_back({"host", {}});
  // The functions that write the names merge equal ones only when they are adjacent, which this
  // sort ensures.
  sortFields(out);
}

void AppendTrimmed(std::string& out, std::string_view value) {
  // Most values hold no white space but single inner blanks: copied whole.
  bool plain = true;
  for (std::size_t i = 0; i < value.size() && plain; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!maySpace(c)) continue;
    // A blank keeps the value plain if it stands between two bytes and the next cannot begin white
    // space. "a b" passes; " a", "a ", "a  b" and a tab do not.
    plain = c == ' ' && i > 0 && i + 1 < value.size() && value[i + 1] != ' ' &&
            !maySpace(static_cast<unsigned char>(value[i + 1]));
  }
  if (plain) {
    out.append(value);
    return;
  }
  bool pendingSpace = false;
  bool any = false;
  for (std::size_t i = 0; i < value.size();) {
    if (const std::size_t n = spaceLength(value.substr(i)); n > 0) {
      // Stays false until something was written, so leading space is dropped; trailing space is
      // dropped because no byte follows to write the blank. "  a   b " becomes "a b".
      pendingSpace = any;
      i += n;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    any = true;
    out += value[i++];
  }
}

// Repeated names become one line with their values joined by commas: x-a with "1" and " 2" gives
// "x-a:1,2". The host line takes the given host and ignores the header's values.
void AppendCanonicalHeaders(std::string& out, const SignedFields& fields, std::string_view host) {
  for (std::size_t i = 0; i < fields.size();) {
    const std::string_view name = fields[i].name;
    appendLower(out, name);
    out += ':';
    if (EqualFold(name, "host")) {
      out.append(host);
      while (i < fields.size() && EqualFold(fields[i].name, name)) ++i;
    } else {
      for (bool first = true; i < fields.size() && EqualFold(fields[i].name, name); ++i) {
        if (!first) out += ',';
        first = false;
        AppendTrimmed(out, fields[i].value);
      }
    }
    out += '\n';
  }
}

void AppendSignedHeaders(std::string& out, const SignedFields& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && EqualFold(fields[i].name, fields[i - 1].name)) continue;
    if (i > 0) out += ';';
    appendLower(out, fields[i].name);
  }
}

void AppendCanonicalRequest(std::string& out, const CanonicalRequestInput& in) {
  static const SignedFields kNone;
  const SignedFields& fields = in.fields != nullptr ? *in.fields : kNone;
  out.append(in.method).append("\n");
  out.append(s3utils::EncodePath(in.path)).append("\n");
  // Written as given, so it must already be in the form CanonicalQuery returns; the path, by
  // contrast, is encoded here.
  out.append(in.query).append("\n");
  AppendCanonicalHeaders(out, fields, in.host);
  out += '\n';
  AppendSignedHeaders(out, fields);
  out += '\n';
  out.append(in.hashedPayload);
}

void AppendScope(std::string& out, std::string_view date, std::string_view region,
                 std::string_view service) {
  out.append(date).append("/").append(region).append("/").append(service);
  out.append("/aws4_request");
}

void AppendStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                        std::string_view canonicalRequest) {
  out.append(kAlgorithm).append("\n").append(amzDate).append("\n").append(scope);
  out.append("\n");
  AppendHex(out, asText(Sha256Of(canonicalRequest)));
}

HmacSha256Key SigningKey(std::string_view secretAccessKey, std::string_view date,
                         std::string_view region, std::string_view service) {
  thread_local SigningKeyCache cache;
  // Returned by value: a later call may overwrite the cache slot, but not the caller's key. The
  // cache is per thread and needs no lock.
  if (const HmacSha256Key* k = cache.find(secretAccessKey, date, region, service)) return *k;
  HmacSha256Key key = deriveSigningKey(secretAccessKey, region, date, service);
  cache.add(secretAccessKey, date, region, service, key);
  return key;
}

void AppendSignature(std::string& out, const HmacSha256Key& signingKey,
                     std::string_view stringToSign) {
  // Appends 64 hex digits, the count that kSignatureLength in the streaming code relies on.
  AppendHex(out, asText(signingKey.Sum(stringToSign)));
}

}  // namespace tarvel::signer
