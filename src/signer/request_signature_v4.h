// AWS Signature Version 4 header signing ("AWS4-HMAC-SHA256" in the Authorization header), and
// the steps of it that streaming signing shares.
//
// The request is signed in place: the caller's tarvel::http::Request is the result. Header
// changes and the canonical query written back into the URL are what the upstream receives.
// With a non-empty trailer set the same request is then framed as an unsigned aws-chunked body
// with that trailer: its body is moved into the framing reader and its length, transfer
// codings and trailer replaced, so the forwarded request carries the body its signed headers
// (Content-Encoding, X-Amz-Decoded-Content-Length, X-Amz-Trailer) describe.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "http/header.h"
#include "http/message.h"
#include "signer/signing_config.h"
#include "signer/utils.h"

namespace tarvel::signer {

// Header names in canonical capitalisation; a header is left out when its name is a member.
using HeaderNameSet = std::set<std::string, std::less<>>;

// Header signing: "Accept-Encoding", "Authorization", "User-Agent".
extern const HeaderNameSet signingExcludedHeaders;
// Streaming seed signature: "Authorization", "User-Agent", "Content-Type".
extern const HeaderNameSet streamingExcludedHeaders;

// Signs at cfg.time, with cfg.trailer framing the body as described above. Empty credentials
// leave the request untouched.
http::Request& SignV4(http::Request& req, const SigningConfig& cfg);

// The steps of a signature. Each takes plain text and appends its own to `out`, so that a
// caller can keep its buffers from one request to the next; none reads the clock or changes a
// request.

// First value of X-Amz-Content-Sha256, or "UNSIGNED-PAYLOAD".
std::string_view HashedPayload(const http::Header& h);

// Form pairs ordered by decoded name (values of a name in arrival order), re-encoded with
// "%20" for spaces and "%3B" for ";". Every piece is kept but for empty ones and those with a
// malformed escape, which a URL cannot hold.
std::string CanonicalQuery(std::string_view rawQuery);

// For the entry points: the URL's query replaced by its canonical form, which is returned. The
// store recomputes the canonical query from the URL it receives, so both must agree.
std::string UseCanonicalQuery(boost::urls::url& url);

// The value of the signed "host" line: the Host field when it differs from the request's host,
// else that host, else the URL's host and port.
std::string_view SignedHost(const http::Request& req);

// A signed header field, as views into the header it was collected from.
struct SignedField {
  std::string_view name;
  std::string_view value;
};
using SignedFields = std::vector<SignedField>;

// The fields of `h` but the excluded ones, sorted by lower-case name, values of a name in
// arrival order; "host" is always among them. Replaces what `out` held.
void CollectSignedFields(SignedFields& out, const http::Header& h, const HeaderNameSet& excluded);

// Runs of (Unicode) white space become one space; none at the ends.
void AppendTrimmed(std::string& out, std::string_view value);
// "name:value" lines; the "host" line holds `host`.
void AppendCanonicalHeaders(std::string& out, const SignedFields& fields, std::string_view host);
// Lower-case names, ";" between them.
void AppendSignedHeaders(std::string& out, const SignedFields& fields);

// What a canonical request is made of.
struct CanonicalRequestInput {
  std::string_view method;
  std::string_view path;   // decoded, as the URL gives it; the step escapes it
  std::string_view query;  // canonical already
  std::string_view host;
  const SignedFields* fields = nullptr;
  std::string_view hashedPayload;
};
void AppendCanonicalRequest(std::string& out, const CanonicalRequestInput& in);

// "<date>/<region>/<service>/aws4_request"; date as "20130524".
void AppendScope(std::string& out, std::string_view date, std::string_view region,
                 std::string_view service);
void AppendStringToSign(std::string& out, std::string_view amzDate, std::string_view scope,
                        std::string_view canonicalRequest);
// Derived once a day per secret, region and service; cached per thread.
HmacSha256Key SigningKey(std::string_view secretAccessKey, std::string_view date,
                         std::string_view region, std::string_view service);
// 64 lower-case hex digits.
void AppendSignature(std::string& out, const HmacSha256Key& signingKey,
                     std::string_view stringToSign);

}  // namespace tarvel::signer
