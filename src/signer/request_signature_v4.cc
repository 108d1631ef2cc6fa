#include "signer/request_signature_v4.h"

#include <array>

#include <algorithm>
#include <map>
#include <set>

#include <boost/beast/core/string.hpp>

#include "base/file.h"
#include "s3utils/utils.h"
#include "signer/request_signature_streaming_unsigned_trailer.h"

namespace tarvel::signer {

const HeaderNameSet signingExcludedHeaders = {"Accept-Encoding", "Authorization", "User-Agent"};
const HeaderNameSet streamingExcludedHeaders = {"Authorization", "User-Agent", "Content-Type"};

namespace {

using boost::beast::iequals;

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

// Form encoding, with "%20" for a space.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// Length of the white-space character at s[0] (Unicode White_Space, as UTF-8), or 0.
std::size_t spaceLength(std::string_view s) {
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

unsigned char lowerByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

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
      if (!iequals(item, "aws-chunked")) value.append(",").append(item);
    });
  }
  h.Set("Content-Encoding", value);
}

bool isExcluded(std::string_view name, const HeaderNameSet& excluded) {
  return std::any_of(excluded.begin(), excluded.end(),
                     [&](const std::string& e) { return iequals(name, e); });
}

// The signed header fields, sorted by lower-case name, values of a name in arrival order;
// "host" is always among them. Views into the request: one list serves every step.
struct SignedField {
  std::string_view name;
  std::string_view value;
};
using SignedFields = std::vector<SignedField>;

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
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const SignedField f = fields[i];
    std::size_t j = i;
    for (; j > 0 && less(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
    fields[j] = f;
  }
}

void signedHeaderFieldsInto(SignedFields& out, const http::Request& req,
                            const HeaderNameSet& excluded) {
  out.clear();
  out.reserve(req.header.Fields().size() + 1);
  bool host = false;
  for (const auto& f : req.header.Fields()) {
    if (isExcluded(f.name, excluded)) continue;
    host = host || iequals(f.name, "host");
    out.push_back({f.name, f.value});
  }
  if (!host) out.push_back({"host", {}});
  sortFields(out);
}

SignedFields signedHeaderFields(const http::Request& req, const HeaderNameSet& excluded) {
  SignedFields out;
  signedHeaderFieldsInto(out, req, excluded);
  return out;
}

// Could the byte start a white-space character (ASCII, or the lead byte of one in UTF-8)?
bool maySpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
}

void appendTrimmed(std::string& out, std::string_view value) {
  // Most values hold no white space but single inner blanks: copied whole.
  bool plain = true;
  for (std::size_t i = 0; i < value.size() && plain; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!maySpace(c)) continue;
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

void appendCanonicalHeaders(std::string& out, const http::Request& req,
                            const SignedFields& fields) {
  for (std::size_t i = 0; i < fields.size();) {
    const std::string_view name = fields[i].name;
    appendLower(out, name);
    out += ':';
    if (iequals(name, "host")) {
      out.append(getHostAddr(req));
      while (i < fields.size() && iequals(fields[i].name, name)) ++i;
    } else {
      for (bool first = true; i < fields.size() && iequals(fields[i].name, name); ++i) {
        if (!first) out += ',';
        first = false;
        appendTrimmed(out, fields[i].value);
      }
    }
    out += '\n';
  }
}

void appendSignedHeaders(std::string& out, const SignedFields& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && iequals(fields[i].name, fields[i - 1].name)) continue;
    if (i > 0) out += ';';
    appendLower(out, fields[i].name);
  }
}

void appendCanonicalRequest(std::string& out, http::Request& req, const SignedFields& fields,
                            std::string_view hashedPayload) {
  const std::string query = getCanonicalQuery(req.url.encoded_query());
  if (query.empty()) {
    if (req.url.has_query()) req.url.remove_query();
  } else if (query != std::string_view(req.url.encoded_query())) {
    req.url.set_encoded_query(query);
  }
  out.append(req.method).append("\n");
  out.append(s3utils::EncodePath(req.url.path())).append("\n");
  out.append(query).append("\n");
  appendCanonicalHeaders(out, req, fields);
  out += '\n';
  appendSignedHeaders(out, fields);
  out += '\n';
  out.append(hashedPayload);
}

void appendScope(std::string& out, std::string_view date, std::string_view region,
                 std::string_view serviceType) {
  out.append(date).append("/").append(region).append("/").append(serviceType);
  out.append("/aws4_request");
}

// The last keys derived on this thread: a key changes once a day per secret, region and
// service, and four HMACs per request would otherwise be spent on it. A secret and its key are
// wiped when they leave, replaced after a rotation or at the thread's end.
struct SigningKeyCache {
  struct Entry {
    std::string secret, date, region, service;
    Digest key{};

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { wipe(); }
    void wipe() {
      Wipe(secret);
      Wipe(key.data(), key.size());
    }
  };
  static constexpr std::size_t kSize = 4;
  std::array<Entry, kSize> entries;
  std::size_t next = 0;

  const Digest* find(std::string_view secret, std::string_view date, std::string_view region,
                     std::string_view service) const {
    for (const auto& e : entries) {
      if (e.date == date && e.secret == secret && e.region == region && e.service == service &&
          !e.date.empty()) {
        return &e.key;
      }
    }
    return nullptr;
  }
  void add(std::string_view secret, std::string_view date, std::string_view region,
           std::string_view service, const Digest& key) {
    Entry& e = entries[next];
    next = (next + 1) % kSize;
    e.wipe();  // before a longer secret makes the text give its memory back
    e.secret.assign(secret);
    e.date.assign(date);
    e.region.assign(region);
    e.service.assign(service);
    e.key = key;
  }
};

Digest deriveSigningKey(std::string_view secretAccessKey, std::string_view region,
                        std::string_view date, std::string_view serviceType) {
  std::string key;
  key.reserve(4 + secretAccessKey.size());  // no regrowth leaves a copy behind
  key.append("AWS4").append(secretAccessKey);
  Digest dateKey = sumHMAC(key, date);
  Wipe(key);
  Digest regionKey = sumHMAC(asText(dateKey), region);
  Digest service = sumHMAC(asText(regionKey), serviceType);
  const Digest out = sumHMAC(asText(service), "aws4_request");
  for (Digest* d : {&dateKey, &regionKey, &service}) Wipe(d->data(), d->size());
  return out;
}

Digest cachedSigningKey(std::string_view secretAccessKey, std::string_view region,
                        std::string_view date, std::string_view serviceType) {
  thread_local SigningKeyCache cache;
  if (const Digest* k = cache.find(secretAccessKey, date, region, serviceType)) return *k;
  const Digest key = deriveSigningKey(secretAccessKey, region, date, serviceType);
  cache.add(secretAccessKey, date, region, serviceType, key);
  return key;
}

void appendStringToSignV4(std::string& out, std::string_view xAmzDate, std::string_view scope,
                          std::string_view canonicalRequest) {
  out.append(kAlgorithm).append("\n").append(xAmzDate).append("\n").append(scope);
  out.append("\n");
  AppendHex(out, asText(sum256(canonicalRequest)));
}

std::string stringToSignV4(std::string_view xAmzDate, std::string_view scope,
                           std::string_view canonicalRequest) {
  std::string out;
  out.reserve(kAlgorithm.size() + xAmzDate.size() + scope.size() + 68);
  appendStringToSignV4(out, xAmzDate, scope, canonicalRequest);
  return out;
}

// The payload hash a request declares, or the marker for none.
std::string_view hashedPayloadOf(const http::Request& req) {
  const std::string_view v = req.header.Get("X-Amz-Content-Sha256");
  return v.empty() ? std::string_view("UNSIGNED-PAYLOAD") : v;
}

void appendSignature(std::string& out, const Digest& signingKey, std::string_view stringToSign) {
  AppendHex(out, asText(sumHMAC(asText(signingKey), stringToSign)));
}

// Texts every signature builds, kept per thread: their room stays from one request to the
// next instead of being allocated for each.
struct Scratch {
  std::string date, hashedPayload, canonicalRequest, scope, stringToSign, auth;
  SignedFields fields;

  // A request with a huge header leaves no huge buffers behind.
  void trim() {
    constexpr std::size_t kKeep = 16 << 10;
    for (std::string* s : {&hashedPayload, &canonicalRequest, &auth}) {
      if (s->capacity() > kKeep) std::string().swap(*s);
    }
    if (fields.capacity() * sizeof(SignedField) > kKeep) SignedFields().swap(fields);
  }
};

}  // namespace

http::Request& SignV4Trailer(http::Request& req, std::string_view accessKeyID,
                             std::string_view secretAccessKey, std::string_view sessionToken,
                             std::string_view region, std::shared_ptr<http::Header> trailer) {
  return signV4(req, accessKeyID, secretAccessKey, sessionToken, region, "s3", std::move(trailer),
                Clock::now());
}

http::Request& SignV4TrailerExpress(http::Request& req, std::string_view accessKeyID,
                                    std::string_view secretAccessKey, std::string_view sessionToken,
                                    std::string_view region,
                                    std::shared_ptr<http::Header> trailer) {
  return signV4(req, accessKeyID, secretAccessKey, sessionToken, region, "s3express",
                std::move(trailer), Clock::now());
}

http::Request& signV4(http::Request& req, std::string_view accessKeyID,
                      std::string_view secretAccessKey, std::string_view sessionToken,
                      std::string_view region, std::string_view serviceType,
                      std::shared_ptr<http::Header> trailer, Clock::time_point now) {
  if (accessKeyID.empty() || secretAccessKey.empty()) return req;

  thread_local Scratch t;
  t.date.clear();
  appendAmzDate(t.date, now);
  const std::string_view xAmzDate = t.date;
  req.header.Set("X-Amz-Date", xAmzDate);
  if (!sessionToken.empty() && req.header.Get("x-amz-s3session-token").empty()) {
    req.header.Set("X-Amz-Security-Token", sessionToken);
  }
  const bool hasTrailer = trailer && !trailer->Empty();
  if (hasTrailer) {
    std::set<std::string> seen;
    for (const auto& f : trailer->Fields()) {
      std::string name = toLower(f.name);
      if (seen.insert(name).second) req.header.Add("X-Amz-Trailer", name);
    }
    markAwsChunked(req.header);
    req.header.Set("x-amz-decoded-content-length", std::to_string(req.contentLength));
  }

  t.hashedPayload.assign(hashedPayloadOf(req));  // a copy: the sts case drops the header
  if (serviceType == "sts") req.header.Del("X-Amz-Content-Sha256");

  // One list of the signed fields and one date text serve every step.
  signedHeaderFieldsInto(t.fields, req, signingExcludedHeaders);
  t.canonicalRequest.clear();
  appendCanonicalRequest(t.canonicalRequest, req, t.fields, t.hashedPayload);
  const std::string_view date = xAmzDate.substr(0, 8);
  t.scope.clear();
  appendScope(t.scope, date, region, serviceType);
  t.stringToSign.clear();
  appendStringToSignV4(t.stringToSign, xAmzDate, t.scope, t.canonicalRequest);
  const Digest signingKey = cachedSigningKey(secretAccessKey, region, date, serviceType);

  t.auth.clear();
  t.auth.append(kAlgorithm).append(" Credential=").append(accessKeyID).append("/").append(t.scope);
  t.auth.append(", SignedHeaders=");
  appendSignedHeaders(t.auth, t.fields);
  t.auth.append(", Signature=");
  appendSignature(t.auth, signingKey, t.stringToSign);
  req.header.Set("Authorization", t.auth);
  t.trim();

  if (hasTrailer) {
    req.trailer = std::move(trailer);
    return StreamingUnsignedV4(req, sessionToken, req.contentLength, now);
  }
  return req;
}

std::string getHashedPayload(const http::Request& req) { return std::string(hashedPayloadOf(req)); }

std::string getCanonicalQuery(std::string_view rawQuery) {
  std::map<std::string, std::vector<std::string>> pairs;  // ordered by decoded name
  std::string name, value;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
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

std::string getCanonicalRequest(http::Request& req, const HeaderNameSet& excluded,
                                std::string_view hashedPayload) {
  std::string out;
  out.reserve(512);
  appendCanonicalRequest(out, req, signedHeaderFields(req, excluded), hashedPayload);
  return out;
}

std::string getCanonicalHeaders(const http::Request& req, const HeaderNameSet& excluded) {
  std::string out;
  appendCanonicalHeaders(out, req, signedHeaderFields(req, excluded));
  return out;
}

std::string getSignedHeaders(const http::Request& req, const HeaderNameSet& excluded) {
  std::string out;
  appendSignedHeaders(out, signedHeaderFields(req, excluded));
  return out;
}

std::string getHostAddr(const http::Request& req) {
  const std::string_view header = req.header.Get("host");
  if (!header.empty() && header != req.host) return std::string(header);
  if (!req.host.empty()) return req.host;
  return std::string(req.url.encoded_host_and_port());
}

std::string signV4TrimAll(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendTrimmed(out, value);
  return out;
}

std::string getScope(std::string_view region, Clock::time_point t, std::string_view serviceType) {
  std::string out;
  appendScope(out, shortDate(t), region, serviceType);
  return out;
}

std::string GetCredential(std::string_view accessKeyID, std::string_view region,
                          Clock::time_point t, std::string_view serviceType) {
  std::string out(accessKeyID);
  out.append("/").append(getScope(region, t, serviceType));
  return out;
}

std::string getStringToSignV4(Clock::time_point t, std::string_view region,
                              std::string_view canonicalRequest, std::string_view serviceType) {
  return stringToSignV4(amzDate(t), getScope(region, t, serviceType), canonicalRequest);
}

Digest getSigningKey(std::string_view secretAccessKey, std::string_view region, Clock::time_point t,
                     std::string_view serviceType) {
  return cachedSigningKey(secretAccessKey, region, shortDate(t), serviceType);
}

std::string getSignature(const Digest& signingKey, std::string_view stringToSign) {
  std::string out;
  appendSignature(out, signingKey, stringToSign);
  return out;
}

}  // namespace tarvel::signer
