// The published Signature Version 4 vectors for S3, step by step and through the entry points.
#include <cctype>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "signer/request_signature_streaming.h"
#include "signer/request_signature_v4.h"
#include "signer_testing.h"

namespace tarvel::signer {
namespace {

namespace json = boost::json;
using testing::ParseAmzDate;

// Vectors whose inputs the gateway's rules deliberately treat otherwise, with what it must
// produce for them instead.
struct Different {
  // Used in place of the vector's expected results; the reason is printed when a comparison fails.
  std::string why, signedHeaders, signature;
};
// Keyed by vector id and consulted by both HeaderVector tests. An entry here also turns off the
// comparison with the published canonical request, so it should state everything that is to be
// checked instead.
const std::map<std::string, Different> kDeliberatelyDifferent = {
    {"smithy-ts-sign-without-host",
     {"the gateway always signs a host line (empty here, as the vector gives no host)",
      "host;x-amz-content-sha256;x-amz-date",
      "e7e5835f7c3e80dd55bbfe063c777d45f93d60e6c8210f2be227b6babc9ec42d"}},
};

// One vector with its own copy of the JSON object, so it stays valid after the parsed document is
// gone. The inputs and the expected results sit in separate sub-objects, and a vector lacking
// either makes the accessor throw.
struct Vector {
  std::string id;
  json::object v;
  const json::object& in() const { return v.at("inputs").as_object(); }
  const json::object& want() const { return v.at("expected").as_object(); }
  // An absent input, or one that is not a string, reads as empty text, so optional inputs such as
  // session_token need no check. A misspelled key reads as empty too.
  std::string str(std::string_view key) const {
    const json::value* p = in().if_contains(key);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  }
  // Unlike str, this throws when the key is missing. Results that only some vectors carry must be
  // asked for with has first.
  std::string expected(std::string_view key) const {
    return std::string(want().at(key).as_string());
  }
  bool has(std::string_view key) const { return want().contains(key); }
};

// gtest shows a vector by its id.
void PrintTo(const Vector& vec, std::ostream* os) { *os << vec.id; }

// The vectors that apply to the gateway; none when the file cannot be read, which
// FileHoldsEveryKind reports.
const std::vector<Vector>& applicableVectors() {
  // Parsed on the first call and kept for the rest of the run. The suites ask for it while their
  // cases are being registered, before any test body runs.
  static const std::vector<Vector> all = [] {
    std::ifstream f(TARVEL_VECTORS);
    std::stringstream text;
    text << f.rdbuf();
    boost::system::error_code ec;
    // With an error code, malformed text does not throw. A file that cannot be opened leaves the
    // text empty, which is a parse error as well, so both end in an empty list.
    const json::value doc = json::parse(text.str(), ec);
    std::vector<Vector> out;
    if (ec || !doc.is_object() || !doc.as_object().contains("vectors")) return out;
    for (const auto& v : doc.at("vectors").as_array()) {
      const auto& o = v.as_object();
      // A vector must say explicitly that it applies; one without the flag is left out, as is one
      // with the flag set to false.
      if (o.contains("applies_unchanged") && o.at("applies_unchanged").as_bool()) {
        out.push_back({std::string(o.at("id").as_string()), o});
      }
    }
    return out;
  }();
  return all;
}

// Copies the matching vectors in file order. A kind the file does not hold gives an empty list,
// and FileHoldsEveryKind fails for it.
std::vector<Vector> vectorsOfKind(std::string_view kind) {
  std::vector<Vector> out;
  for (const auto& vec : applicableVectors()) {
    if (vec.v.at("kind").as_string() == kind) out.push_back(vec);
  }
  return out;
}

// A failing case names its vector: "aws-doc-put-object" runs as "aws_doc_put_object".
std::string nameOf(const ::testing::TestParamInfo<Vector>& info) {
  // gtest accepts only letters, digits and underscores in a parameter name and requires names to
  // be unique, so two ids must not differ in punctuation alone.
  std::string name = info.param.id;
  for (char& c : name) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Builds the payload from one of three descriptions; any other kind gives an empty payload.
std::string payloadOf(const json::object& in) {
  const auto& p = in.at("payload").as_object();
  const std::string kind(p.at("kind").as_string());
  if (kind == "text") return std::string(p.at("text").as_string());
  // A count of 3 with byte "a" gives "aaa". Only the first character of the byte text is used.
  if (kind == "repeat") {
    return std::string(static_cast<std::size_t>(p.at("count").as_int64()),
                       p.at("byte").as_string()[0]);
  }
  if (kind == "hex") {
    const std::string hex(p.at("hex").as_string());
    std::string out;
    // Two digits make one byte, so "0aff" becomes 0x0A 0xFF.
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }
  return {};
}

// Kept as a list of pairs, not a map, because the trailer signature covers the lines in their
// given order. An empty result is how the callers tell that a vector has no trailers.
std::vector<std::pair<std::string, std::string>> trailersOf(const json::object& in) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto* t = in.if_contains("trailers")) {
    for (const auto& e : t->as_array()) {
      out.emplace_back(std::string(e.as_array()[0].as_string()),
                       std::string(e.as_array()[1].as_string()));
    }
  }
  return out;
}

// The request as it reaches the signer. Host goes to the host field (the header set never
// holds it); with `skipTrailerHeader` the X-Amz-Trailer announcement is left to the signer.
http::Request requestOf(const Vector& vec, bool skipTrailerHeader = false) {
  http::Request req;
  req.method = vec.str("method");
  for (const auto& h : vec.in().at("headers").as_array()) {
    const std::string name(h.as_array()[0].as_string()), value(h.as_array()[1].as_string());
    // Compared in canonical spelling, so "host" and "HOST" are both moved to the host field.
    if (http::CanonicalHeaderKey(name) == "Host") {
      req.host = value;
    } else if (!(skipTrailerHeader && http::CanonicalHeaderKey(name) == "X-Amz-Trailer")) {
      // Add keeps repeated names as separate values, which Set would replace.
      req.header.Add(name, value);
    }
  }
  // Parsed whole: Boost.URL 1.81 turns a path "/" set on its own into "/./".
  std::string target = "https://" + req.host + vec.str("path");
  // The query goes in as the vector gives it, since making it canonical is part of what is tested.
  // The "?" is added only when there is a query.
  if (!vec.str("query").empty()) target += "?" + vec.str("query");
  req.url = boost::urls::parse_uri(target).value();
  return req;
}

std::string sha256Hex(std::string_view s) { return hexEncode(Sha256Of(s)); }

// The payload marker the signer sets: a request with trailers is marked as such, so a vector
// that signs its seed without the trailer marker only applies step by step.
std::string streamingMarkerOf(const Vector& vec) {
  return trailersOf(vec.in()).empty() ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
                                      : "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
}

// The signature is the last part of the header, so everything after the 10 characters of
// "Signature=" belongs to it. A header without that label gives empty text, which matches no
// expected signature.
std::string signatureOf(std::string_view authorization) {
  const auto at = authorization.find("Signature=");
  return at == std::string_view::npos ? std::string() : std::string(authorization.substr(at + 10));
}

// Line n (from 0) of a canonical request.
std::string lineAt(std::string_view text, int n) {
  for (; n > 0; --n) text.remove_prefix(text.find('\n') + 1);
  return std::string(text.substr(0, text.find('\n')));
}

std::string withoutBlanksAfterCommas(std::string s) {
  // Removes one blank at a time and searches again, so "a, b" becomes "a,b" and a longer run of
  // blanks goes as well. Authorization headers may be written either way with the same meaning.
  for (std::size_t at; (at = s.find(", ")) != std::string::npos;) s.erase(at + 1, 1);
  return s;
}

// A framed signed body taken apart: payload, the chunk signatures in order, the trailer lines
// and the trailer signature.
struct Framed {
  std::string payload;
  std::vector<std::string> signatures;  // data chunks, then the final chunk
  // The text between the final chunk's line and the CRLF that comes before the trailer signature.
  std::string trailerLines;
  std::string trailerSignature;
  // Set only when the whole body has been consumed as expected. Every early return leaves it
  // false, with the other fields holding whatever had been read by then.
  bool wellFormed = false;
};

// Walks the body from front to back, cutting off each part as it is recognised. A data chunk looks
// like "5;chunk-signature=<hex>\r\nhello\r\n", and a chunk of size 0 ends the data.
Framed unframe(std::string_view body, bool withTrailer) {
  Framed f;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return f;
    const std::string_view line = body.substr(0, eol);
    const auto semi = line.find(";chunk-signature=");
    if (semi == std::string_view::npos) return f;
    // The size is in hex, so "10000" means 65536 bytes.
    const std::size_t n = std::stoul(std::string(line.substr(0, semi)), nullptr, 16);
    // ";chunk-signature=" is 17 characters long. The signature is stored before the test for size
    // 0, so the final chunk's signature ends the list.
    f.signatures.emplace_back(line.substr(semi + 17));
    body.remove_prefix(eol + 2);
    if (n == 0) break;
    // The size is checked first, so that the payload and its closing CRLF are known to be there
    // before they are cut off.
    if (body.size() < n + 2 || body.substr(n, 2) != "\r\n") return f;
    f.payload.append(body.substr(0, n));
    body.remove_prefix(n + 2);
  }
  if (!withTrailer) {
    // Without trailers a single CRLF must be all that is left after the final chunk's line.
    f.wellFormed = body == "\r\n";
    return f;
  }
  // The label includes the CRLF before it, so that line break does not end up in the trailer
  // lines.
  constexpr std::string_view kSig = "\r\nx-amz-trailer-signature:";
  const auto at = body.find(kSig);
  if (at == std::string_view::npos) return f;
  f.trailerLines = body.substr(0, at);
  body.remove_prefix(at + kSig.size());
  // A signature is an HMAC-SHA-256 in hex, which is 64 digits. The body must then end with exactly
  // two CRLFs.
  f.trailerSignature = body.substr(0, 64);
  f.wellFormed = body.substr(64) == "\r\n\r\n";
  return f;
}

TEST(Vectors, FileHoldsEveryKind) {
  // Indexing a kind that never occurred gives 0, so a missing kind fails its check instead of
  // throwing.
  std::map<std::string, int> kinds;
  for (const auto& vec : applicableVectors()) ++kinds[std::string(vec.v.at("kind").as_string())];
  EXPECT_GT(kinds["header"], 0);
  EXPECT_GT(kinds["chunked"], 0);
  EXPECT_GT(kinds["canonical_query"], 0);
  // Streaming vectors signed with the marker the signer sets also run through its entry.
  int throughEntry = 0;
  for (const auto& vec : vectorsOfKind("chunked")) {
    // The comparison adds 1 when it holds. It is the same condition that StreamingVector's Entry
    // test uses to skip, so this count keeps that test from skipping nearly everything unnoticed.
    throughEntry += vec.str("hashed_payload") == streamingMarkerOf(vec);
  }
  EXPECT_GE(throughEntry, 4);
}

class CanonicalQueryVector : public ::testing::TestWithParam<Vector> {};

TEST_P(CanonicalQueryVector, Matches) {
  const Vector& vec = GetParam();
  EXPECT_EQ(CanonicalQuery(vec.str("query")), vec.expected("canonical_query"));
}

// Makes one test case for each vector, so a failure in one does not stop the others.
INSTANTIATE_TEST_SUITE_P(Vectors, CanonicalQueryVector,
                         ::testing::ValuesIn(vectorsOfKind("canonical_query")), nameOf);

class HeaderVector : public ::testing::TestWithParam<Vector> {};

// Canonical request, string to sign and signature through the named steps.
TEST_P(HeaderVector, Steps) {
  const Vector& vec = GetParam();
  const auto t = ParseAmzDate(vec.str("timestamp"));
  const std::string region = vec.str("region"), service = vec.str("service");
  const http::Request req = requestOf(vec);
  const std::string hashed(HashedPayload(req.header));
  EXPECT_EQ(hashed, vec.str("hashed_payload"));
  // Only a real digest has 64 characters; a marker such as UNSIGNED-PAYLOAD has 16 and says
  // nothing about the payload. Vectors that give no payload bytes are left out too.
  if (payloadOf(vec.in()).size() > 0 && hashed.size() == 64) {
    EXPECT_EQ(hashed, sha256Hex(payloadOf(vec.in())));
  }
  // Each step takes the result computed by the step before it, not the vector's published one.
  // When several checks fail, the first in this order is the place to look.
  const std::string creq = testing::CanonicalRequestOf(req, signingExcludedHeaders, hashed);
  const std::string signedHeaders = testing::SignedHeadersOf(req.header, signingExcludedHeaders);
  const std::string sts = testing::StringToSignOf(t, region, service, creq);
  const std::string sig = testing::SignatureOf(vec.str("secret_key"), t, region, service, sts);
  // Returns before the published values are compared, because they were made from a canonical
  // request that differs from the gateway's.
  if (auto d = kDeliberatelyDifferent.find(vec.id); d != kDeliberatelyDifferent.end()) {
    EXPECT_EQ(signedHeaders, d->second.signedHeaders) << d->second.why;
    EXPECT_EQ(sig, d->second.signature) << d->second.why;
    return;
  }
  if (vec.has("canonical_uri")) {
    EXPECT_EQ(lineAt(creq, 1), vec.expected("canonical_uri"));
  }
  if (vec.has("canonical_query")) {
    EXPECT_EQ(CanonicalQuery(vec.str("query")), vec.expected("canonical_query"));
  }
  if (vec.has("canonical_request")) {
    EXPECT_EQ(creq, vec.expected("canonical_request"));
  }
  EXPECT_EQ(signedHeaders, vec.expected("signed_headers"));
  if (vec.has("string_to_sign")) {
    EXPECT_EQ(sts, vec.expected("string_to_sign"));
  }
  EXPECT_EQ(sig, vec.expected("signature"));
}

// The same through SignV4 at the vector's instant: the Authorization header it writes.
TEST_P(HeaderVector, Entry) {
  const Vector& vec = GetParam();
  // "sts" drops X-Amz-Content-Sha256 from what it signs; the vector signs it.
  if (vec.str("service") == "sts") GTEST_SKIP() << "applies step by step only";
  const auto different = kDeliberatelyDifferent.find(vec.id);
  http::Request req = requestOf(vec);
  // Inputs the vector does not have are passed as empty strings. With an empty session token, a
  // token header already among the vector's headers is left in place and signed.
  SignV4(req, {.accessKeyID = vec.str("access_key"),
               .secretAccessKey = vec.str("secret_key"),
               .sessionToken = vec.str("session_token"),
               .region = vec.str("region"),
               .service = vec.str("service"),
               .time = ParseAmzDate(vec.str("timestamp"))});
  const std::string auth(req.header.Get("Authorization"));
  if (different != kDeliberatelyDifferent.end()) {
    EXPECT_EQ(signatureOf(auth), different->second.signature) << different->second.why;
  } else {
    EXPECT_EQ(signatureOf(auth), vec.expected("signature"));
    if (vec.has("authorization")) {
      // SignV4 writes a blank after each comma, while a vector may be written without, so both
      // sides are normalised.
      EXPECT_EQ(withoutBlanksAfterCommas(auth),
                withoutBlanksAfterCommas(vec.expected("authorization")));
    }
  }
  EXPECT_EQ(req.header.Get("X-Amz-Date"), vec.str("timestamp"));
}

INSTANTIATE_TEST_SUITE_P(Vectors, HeaderVector, ::testing::ValuesIn(vectorsOfKind("header")),
                         nameOf);

class StreamingVector : public ::testing::TestWithParam<Vector> {};

// Seed, chunk, final and trailer signatures through the named steps.
TEST_P(StreamingVector, Steps) {
  const Vector& vec = GetParam();
  const auto t = ParseAmzDate(vec.str("timestamp"));
  const std::string region = vec.str("region"), service = vec.str("service");
  const std::string secret = vec.str("secret_key");
  const http::Request req = requestOf(vec);
  // The streaming marker comes from the vector's own X-Amz-Content-Sha256 header, so this test
  // also covers seeds that the entry point would mark differently.
  const std::string creq =
      testing::CanonicalRequestOf(req, streamingExcludedHeaders, HashedPayload(req.header));
  if (vec.has("canonical_request")) {
    EXPECT_EQ(creq, vec.expected("canonical_request"));
  }
  EXPECT_EQ(testing::SignedHeadersOf(req.header, streamingExcludedHeaders),
            vec.expected("signed_headers"));
  // prev carries the chain: the seed signature goes into the first chunk's signature, and each
  // result goes into the next, so the steps below must stay in this order.
  std::string prev = testing::SignatureOf(secret, t, region, service,
                                          testing::StringToSignOf(t, region, service, creq));
  EXPECT_EQ(prev, vec.expected("seed_signature"));

  const std::string payload = payloadOf(vec.in());
  const auto& chunkSigs = vec.want().at("chunk_signatures").as_array();
  std::size_t i = 0;
  // Cuts the payload at each multiple of kChunkSize; the last piece may be shorter, because substr
  // stops at the end. An empty payload has no data chunks and goes straight to the final one.
  for (std::size_t at = 0; at < payload.size(); at += kChunkSize, ++i) {
    const std::string checksum = sha256Hex(std::string_view(payload).substr(at, kChunkSize));
    prev = testing::ChunkSignatureOf(secret, t, region, service, prev, checksum);
    // Must stop the test here, since the next line would index past the end of the array.
    ASSERT_LT(i, chunkSigs.size());
    EXPECT_EQ(prev, chunkSigs[i].as_string()) << "chunk " << i;
  }
  // The check in the loop catches too few published signatures; this one catches too many.
  EXPECT_EQ(i, chunkSigs.size());
  // The final chunk carries no data, so it signs the hash of empty input.
  prev = testing::ChunkSignatureOf(secret, t, region, service, prev, kEmptySHA256);
  EXPECT_EQ(prev, vec.expected("final_chunk_signature"));
  if (vec.has("trailer_signature")) {
    std::string lines;
    // Each trailer is hashed as "name:value" with a bare LF, the last one included, as in
    // "x-amz-checksum-crc32:AAAAAA==\n".
    for (const auto& [n, v] : trailersOf(vec.in())) lines += n + ":" + v + "\n";
    if (vec.has("trailer_lines_sha256")) {
      EXPECT_EQ(sha256Hex(lines), vec.expected("trailer_lines_sha256"));
    }
    // Chained to the final chunk's signature, which prev holds by now.
    EXPECT_EQ(testing::ChunkSignatureOf(secret, t, region, service, prev, sha256Hex(lines),
                                        /*trailer=*/true),
              vec.expected("trailer_signature"));
  }
}

// The same through StreamingSignV4 and its reader: the body as sent, taken apart.
TEST_P(StreamingVector, Entry) {
  const Vector& vec = GetParam();
  const auto trailers = trailersOf(vec.in());
  if (vec.str("hashed_payload") != streamingMarkerOf(vec)) {
    GTEST_SKIP() << "applies step by step only";
  }
  const std::string payload = payloadOf(vec.in());
  // The announcement is left out so that the comparison of signed headers below shows that the
  // signer adds it.
  http::Request req = requestOf(vec, /*skipTrailerHeader=*/true);
  req.body = std::make_unique<http::StringBody>(payload);
  std::shared_ptr<http::Header> trailer;
  // Without trailers the pointer stays null, so no empty set is passed.
  if (!trailers.empty()) {
    trailer = std::make_shared<http::Header>();
    for (const auto& [n, v] : trailers) trailer->Add(n, v);
    // The request shares the same set, which lets the check below show that the signer detaches it
    // from the request.
    req.trailer = trailer;
  }
  // The counter is shared with the hasher, so it can still be read after the hasher has been given
  // away.
  auto closes = std::make_shared<int>();
  StreamingSignV4(req,
                  {.accessKeyID = vec.str("access_key"),
                   .secretAccessKey = vec.str("secret_key"),
                   .sessionToken = vec.str("session_token"),
                   .region = vec.str("region"),
                   .service = vec.str("service"),
                   .time = ParseAmzDate(vec.str("timestamp")),
                   .trailer = trailer},
                  static_cast<std::int64_t>(payload.size()), testing::NewHasher(closes));
  const std::string auth(req.header.Get("Authorization"));
  EXPECT_EQ(signatureOf(auth), vec.expected("seed_signature"));
  // ",SignedHeaders=" is 15 characters long. There is no blank after the comma here, unlike in the
  // header that SignV4 writes.
  const auto listAt = auth.find(",SignedHeaders=") + 15;
  EXPECT_EQ(auth.substr(listAt, auth.find(',', listAt) - listAt), vec.expected("signed_headers"))
      << auth;
  if (vec.has("authorization")) {
    // Only the vector's side is normalised, so a blank written by StreamingSignV4 would fail.
    EXPECT_EQ(auth, withoutBlanksAfterCommas(vec.expected("authorization")));
  }
  EXPECT_EQ(req.trailer, nullptr);

  // Reads with a buffer of 10000 bytes, so a larger body is delivered over several reads and has
  // to continue where the last one stopped.
  auto [body, ec] = testing::ReadBody(*req.body, 10000);
  EXPECT_FALSE(ec) << ec.message();
  const Framed f = unframe(body, !trailers.empty());
  EXPECT_TRUE(f.wellFormed);
  EXPECT_EQ(f.payload, payload);
  // The final chunk's signature is added to the data chunks' list to match what unframe collects.
  // Comparing whole lists also checks the number of chunks.
  std::vector<std::string> want;
  for (const auto& s : vec.want().at("chunk_signatures").as_array())
    want.emplace_back(s.as_string());
  want.push_back(vec.expected("final_chunk_signature"));
  EXPECT_EQ(f.signatures, want);
  if (vec.has("trailer_signature")) {
    EXPECT_EQ(f.trailerSignature, vec.expected("trailer_signature"));
  }
  // The length is declared before any of the body is produced, so it must predict the chunk lines,
  // signatures and trailers exactly.
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
  if (vec.has("content_length")) {
    EXPECT_EQ(req.contentLength, vec.want().at("content_length").as_int64());
  }
  // This header gives the size of the payload itself, without the framing that contentLength
  // includes.
  EXPECT_EQ(req.header.Get("X-Amz-Decoded-Content-Length"), std::to_string(payload.size()));
  EXPECT_EQ(testing::Run(req.body->Close()), http::error_code{});
  // After the body has been read to its end and closed, the hasher must have been handed back
  // once: 0 would be a leak and 2 a double return.
  EXPECT_EQ(*closes, 1);
}

INSTANTIATE_TEST_SUITE_P(Vectors, StreamingVector, ::testing::ValuesIn(vectorsOfKind("chunked")),
                         nameOf);

}  // namespace
}  // namespace tarvel::signer
