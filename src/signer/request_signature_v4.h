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

#include "http/header.h"
#include "http/message.h"
#include "signer/utils.h"

namespace tarvel::signer {

// Header names in canonical capitalisation; a header is left out when its name is a member.
using HeaderNameSet = std::set<std::string, std::less<>>;

// Header signing: "Accept-Encoding", "Authorization", "User-Agent".
extern const HeaderNameSet signingExcludedHeaders;
// Streaming seed signature: "Authorization", "User-Agent", "Content-Type".
extern const HeaderNameSet streamingExcludedHeaders;

// Signs with the service "s3" at the current time (read once).
http::Request& SignV4Trailer(http::Request& req, std::string_view accessKeyID,
                             std::string_view secretAccessKey, std::string_view sessionToken,
                             std::string_view region, std::shared_ptr<http::Header> trailer);
// Signs with the service "s3express" at the current time (read once).
http::Request& SignV4TrailerExpress(http::Request& req, std::string_view accessKeyID,
                                    std::string_view secretAccessKey, std::string_view sessionToken,
                                    std::string_view region, std::shared_ptr<http::Header> trailer);

// Signs at `now`. Empty credentials leave the request untouched.
http::Request& signV4(http::Request& req, std::string_view accessKeyID,
                      std::string_view secretAccessKey, std::string_view sessionToken,
                      std::string_view region, std::string_view serviceType,
                      std::shared_ptr<http::Header> trailer, Clock::time_point now);

// First value of X-Amz-Content-Sha256, or "UNSIGNED-PAYLOAD".
std::string getHashedPayload(const http::Request& req);

// Form pairs ordered by decoded name (values of a name in arrival order), re-encoded with
// "%20" for spaces and "%3B" for ";". Every piece is kept but for empty ones and those with a
// malformed escape, which a URL cannot hold.
std::string getCanonicalQuery(std::string_view rawQuery);

// Also replaces the URL's query by its canonical form.
std::string getCanonicalRequest(http::Request& req, const HeaderNameSet& excluded,
                                std::string_view hashedPayload);
std::string getCanonicalHeaders(const http::Request& req, const HeaderNameSet& excluded);
std::string getSignedHeaders(const http::Request& req, const HeaderNameSet& excluded);
std::string getHostAddr(const http::Request& req);
// Runs of (Unicode) white space become one space; none at the ends.
std::string signV4TrimAll(std::string_view value);

std::string getScope(std::string_view region, Clock::time_point t, std::string_view serviceType);
std::string GetCredential(std::string_view accessKeyID, std::string_view region,
                          Clock::time_point t, std::string_view serviceType);
std::string getStringToSignV4(Clock::time_point t, std::string_view region,
                              std::string_view canonicalRequest, std::string_view serviceType);
Digest getSigningKey(std::string_view secretAccessKey, std::string_view region, Clock::time_point t,
                     std::string_view serviceType);
// 64 lower-case hex digits.
std::string getSignature(const Digest& signingKey, std::string_view stringToSign);

}  // namespace tarvel::signer
