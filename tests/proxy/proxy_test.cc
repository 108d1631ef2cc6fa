/*
 * Sends raw HTTP text to a gateway on the loopback interface and compares two things: the answer
 * the client gets and the request the upstream recorded. The usual path is put() for the request
 * text, roundTrip() for the exchange and take() for the recorded request. take() also clears the
 * record, so tests that loop over a table call it in each round to keep the rows apart. Where a
 * request must be refused, the tests also check that the upstream got nothing, or at most a body
 * that is visibly cut off. Forwarded signatures are recomputed by signatureHolds(), and re-framed
 * bodies are decoded again and compared with the payload.
 */
#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "credentials/credentials.h"
#include "proxy/proxy_fixture.h"
#include "signer/request_signature_v4.h"
#include "signer/signer_testing.h"

namespace tarvel::proxy {
namespace {

namespace asio = boost::asio;
using http::testing::bodyOf;
using testing::kCrc;
using testing::kCrcValue;
using testing::listHas;
using testing::ProxyTest;
using testing::Seen;
using testing::signedHeaders;
using testing::staticCreds;
using testing::statusOf;
using namespace std::chrono_literals;

// These four are values of X-Amz-Content-Sha256 and say how the body is framed. The upload test
// tells by the "-TRAILER" ending whether a trailer follows the last chunk.
constexpr std::string_view kHMAC = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kHMACTrailer = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER";
constexpr std::string_view kECDSA = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD";
constexpr std::string_view kECDSATrailer = "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER";

// Must stay equal to the secret in staticCreds(); otherwise signatureHolds() rejects every
// request.
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// Whether the signature holds for what the upstream got, checked as a store checks it: from
// the target and the signed header fields as received.
bool signatureHolds(const Seen& s) {
  const std::string list = signedHeaders(s);
  http::Request req;
  req.method = s.method;
  // Starts from the target as received and not from the one the client sent, so a change made
  // after signing shows up as a mismatch. value() throws if the target does not parse.
  req.url = boost::urls::parse_origin_form(s.target).value();
  req.host = s.host;
  for (const auto& f : s.header.Fields()) {
    std::string name(f.name);
    // The signed list is in lower case while fields arrive in any case, and listHas() compares
    // exactly.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Fields outside the list are left out, since including them would change the canonical
    // request. Host is not among these fields: it comes from s.host above.
    if (listHas(list, name)) req.header.Add(f.name, f.value);
  }
  namespace st = signer::testing;
  // The payload hash is taken from the header and not computed, because it can be a marker such as
  // UNSIGNED-PAYLOAD.
  const std::string creq = st::CanonicalRequestOf(req, {}, s.header.Get("X-Amz-Content-Sha256"));
  const auto t = st::ParseAmzDate(std::string(s.header.Get("X-Amz-Date")));
  const std::string want = st::SignatureOf(kSecret, t, "us-east-1", "s3",
                                           st::StringToSignOf(t, "us-east-1", "s3", creq));
  // The signature has to be the last part of the header, with nothing after it.
  return s.header.Get("Authorization").ends_with("Signature=" + want);
}

// Reports itself expired at every call and fails every retrieval, so no earlier value can stand in
// for the missing credentials.
class FailingProvider final : public credentials::Provider {
 public:
  bool IsExpired() override { return true; }
  asio::awaitable<Result<credentials::Value>> RetrieveWithCredContext(
      const credentials::CredContext*) override {
    // The first test looks for this text in the body of the gateway's 403.
    co_return MakeError("keystore unreachable");
  }
  bool Equals(const Provider& o) const override {
    return dynamic_cast<const FailingProvider*>(&o) != nullptr;
  }
};

// Creds() itself succeeds and the error comes only when a value is retrieved. That lets
// newHolder() and startGateway() pass, and the failure falls on a request.
struct FailingConfig final : creds::Config {
  Result<std::shared_ptr<credentials::Credentials>> Creds() const override {
    return credentials::New(std::make_unique<FailingProvider>());
  }
};

// The letters run from 'A' to 'u' and repeat after 53 bytes, because 7 and 53 share no factor: A,
// H, O and so on. Neither 8192 nor 65536 is a multiple of 53, so neighbouring chunks start with
// different letters, and a swapped, lost or doubled chunk breaks the comparison.
std::string payloadOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 53);
  return s;
}

// Lower-case digits without leading zeros, as chunk sizes are written: 8192 gives "2000". The
// buffer has room for the 16 digits of a 64-bit size and the terminator.
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// aws-chunked framing as an ECDSA client writes it: signatures of 144 hex digits.
std::string frameByHand(std::string_view payload, std::size_t chunk = 8192) {
  // A filler: the gateway has no client secret to check it with, and the tests expect such chunks
  // to be accepted and decoded.
  const std::string sig(144, 'e');
  std::string out;
  // A payload of 8193 bytes gives a chunk of size 2000 and one of size 1. An empty payload skips
  // the loop and consists of the closing chunk alone.
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    const auto piece = payload.substr(at, chunk);
    out += hex(piece.size()) + ";chunk-signature=" + sig + "\r\n";
    out.append(piece).append("\r\n");
  }
  return out + "0;chunk-signature=" + sig + "\r\n\r\n";
}

// The body as one HTTP chunk per 8000 bytes.
std::string httpChunked(std::string_view body) {
  std::string out;
  // 8000 differs from the 8192 of frameByHand(), so HTTP chunk borders fall inside the aws-chunked
  // pieces and the gateway has to join them. No empty piece is written here, since a chunk of size
  // 0 would end the body.
  for (std::size_t at = 0; at < body.size(); at += 8000) {
    const auto piece = body.substr(at, 8000);
    out += hex(piece.size()) + "\r\n";
    out.append(piece).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// "PUT /bucket/key" with the given extra header lines and body, sent with a Content-Length
// or chunked.
std::string put(const std::string& headers, const std::string& body, bool chunked = false) {
  // Every line in headers must end in CRLF, because the length or encoding line follows directly;
  // an empty string is fine.
  std::string req = "PUT /bucket/key HTTP/1.1\r\nHost: gw.local\r\n" + headers;
  if (chunked) return req + "Transfer-Encoding: chunked\r\n\r\n" + httpChunked(body);
  // Counts the bytes on the wire, so for a framed body this is the framed length and not the
  // decoded one.
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ProxyTest, FailingCredentialsRefuseBeforeAnythingElse) {
  auto holder = creds::newHolder(FailingConfig{});
  ASSERT_TRUE(holder) << holder.error().message();
  startGateway(std::shared_ptr<creds::Creds>(std::move(*holder)));
  // The second row also has a decoded length that would be refused with 400. Getting 403 for it
  // shows that credentials are fetched before the headers are examined.
  for (const std::string extra : {"", "X-Amz-Content-Sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
                                      "X-Amz-Decoded-Content-Length: abc\r\n"}) {
    const auto r = roundTrip(put(extra, "hello"));
    EXPECT_EQ(statusOf(r), "403") << r;
    EXPECT_TRUE(bodyOf(r).starts_with("Failed to get credentials: ")) << r;
    EXPECT_NE(bodyOf(r).find("keystore unreachable"), std::string::npos) << r;
  }
  EXPECT_TRUE(take().empty());
}

TEST_F(ProxyTest, InvalidDecodedLengthOfSignedStreaming) {
  startGateway();
  // In order: not a number, too large, empty, absent and negative. The large value fits an
  // unsigned 64-bit integer but not a signed one, whose maximum is 9223372036854775807, so a
  // parser with the wrong type would let it through.
  const char* lines[] = {
      "X-Amz-Decoded-Content-Length: abc\r\n",
      "X-Amz-Decoded-Content-Length: 12345678901234567890\r\n",
      "X-Amz-Decoded-Content-Length: \r\n",
      "",
      "X-Amz-Decoded-Content-Length: -1\r\n",
  };
  for (const char* line : lines) {
    const auto r = roundTrip(
        put(std::string("X-Amz-Content-Sha256: ") + std::string(kHMAC) + "\r\n" + line,
            frameByHand("hello")));
    EXPECT_EQ(statusOf(r), "400") << line << r;
    // The text is the same for a missing header as for a malformed one.
    EXPECT_EQ(bodyOf(r), "Bad request: invalid X-Amz-Decoded-Content-Length header\n") << line;
  }
  EXPECT_TRUE(take().empty());
}

// Markers are case-sensitive: this one is no streaming upload at all, and the body goes whole.
// (Unknown upper-case markers are refused: framing_test.cc.)
TEST_F(ProxyTest, MarkerInLowerCaseIsNotDecoded) {
  startGateway();
  // 25 bytes against a decoded length of 10: had the gateway treated this as a streaming upload,
  // the body could not arrive whole.
  const std::string body = "0123456789abcdefghijklmno";
  const auto r =
      roundTrip(put("X-Amz-Content-Sha256: streaming-aws4-hmac-sha256-payload\r\n"
                    "X-Amz-Decoded-Content-Length: 10\r\n",
                    body));
  EXPECT_EQ(statusOf(r), "200") << r;
  auto seen = take(2s);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_FALSE(seen[0].bodyFailed);
}

TEST_F(ProxyTest, SignedStreamingUploadIsSignedAgain) {
  startGateway();
  // The sizes cover no data, a single byte, exactly 64 KiB, one byte more, and 204803 bytes, which
  // is three times 64 KiB plus 8195. The last column switches between Content-Length and HTTP
  // chunks for the client's side.
  const struct {
    std::size_t size;
    std::string_view marker;
    bool chunked;
  } cases[] = {
      {0, kHMAC, false},           {1, kHMAC, false},           {65536, kHMAC, false},
      {65537, kHMAC, true},        {200 * 1024 + 3, kHMAC, false}, {0, kECDSA, true},
      {1, kECDSA, false},          {65537, kECDSA, false},      {200 * 1024 + 3, kECDSA, true},
      {1, kHMACTrailer, false},    {65537, kHMACTrailer, true}, {70000, kECDSATrailer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + " size " + std::to_string(c.size) +
                 (c.chunked ? " chunked" : " with length"));
    const std::string payload = payloadOf(c.size);
    const bool trailer = c.marker.ends_with("-TRAILER");
    std::string framed, lines;
    // Just the plain ECDSA marker uses the hand-made framing. The ECDSA trailer row takes the HMAC
    // framing of clientFramed(), and only its marker line is exchanged below.
    if (c.marker == kECDSA) {
      framed = frameByHand(payload);
      lines = "Authorization: AWS4-ECDSA-P256-SHA256 Credential=CLIENTKEY/x\r\n"
              "X-Amz-Decoded-Content-Length: " + std::to_string(c.size) + "\r\n";
    } else {
      std::tie(framed, lines) = clientFramed(payload, trailer);
    }
    // The client's header lines carry the HMAC marker and its own framed length.
    std::string head;
    // Each line ends in CRLF, so find() succeeds for every line. Moving at forward must come
    // before the continue, or a skipped line would be looked at forever.
    for (std::size_t at = 0; at < lines.size();) {
      const auto end = lines.find("\r\n", at);
      const auto line = lines.substr(at, end + 2 - at);
      at = end + 2;
      // Both are written anew: the marker comes from the table row, and put() adds the length or
      // the chunked encoding. Keeping them would send the fields twice.
      if (line.starts_with("X-Amz-Content-Sha256") || line.starts_with("Content-Length")) continue;
      head += line;
    }
    head += "X-Amz-Content-Sha256: " + std::string(c.marker) + "\r\n";
    head += "Content-Encoding: aws-chunked,gzip\r\n";

    const auto r = roundTrip(put(head, framed, c.chunked));
    ASSERT_EQ(statusOf(r), "200") << r;
    auto seen = take(2s);
    ASSERT_EQ(seen.size(), 1u);
    const Seen& s = seen[0];
    // An ECDSA marker arrives as its HMAC counterpart, because the gateway signs the chunks again
    // with its own secret key.
    EXPECT_EQ(s.header.Get("X-Amz-Content-Sha256"), trailer ? kHMACTrailer : kHMAC);
    EXPECT_EQ(s.header.Get("X-Amz-Decoded-Content-Length"), std::to_string(c.size));
    EXPECT_NE(s.header.Get("Authorization").find("Credential=AKIDEXAMPLE/"), std::string::npos)
        << s.header.Get("Authorization");
    // One value means the client's Authorization was replaced and not joined by a second one.
    EXPECT_EQ(s.header.Values("Authorization").size(), 1u);
    // The client already names aws-chunked, so it must not be put in front a second time.
    EXPECT_EQ(s.header.Values("Content-Encoding"),
              std::vector<std::string_view>{"aws-chunked,gzip"});
    EXPECT_FALSE(s.bodyFailed);
    // A negative length means that none was declared. The check also keeps the cast to an unsigned
    // type from turning it into a huge number.
    if (s.contentLength >= 0) {
      EXPECT_EQ(static_cast<std::size_t>(s.contentLength), s.body.size());
    }
    if (trailer) {
      EXPECT_EQ(s.header.Values("X-Amz-Trailer").size(), 1u);
      EXPECT_EQ(s.header.Get("X-Amz-Trailer"), kCrc);
      auto got = std::make_shared<http::Header>();
      auto [plain, ec] =
          decode(s.body, signer::AwsChunkedMode::kSignedTrailer, {std::string(kCrc)}, got);
      EXPECT_FALSE(ec) << ec.message();
      // Compared inside EXPECT_TRUE so that a failure does not print two payloads of up to 64 KiB
      // and more.
      EXPECT_TRUE(plain == payload);
      EXPECT_EQ(got->Get(kCrc), kCrcValue);
    } else {
      auto [plain, ec] = decode(s.body, signer::AwsChunkedMode::kSigned);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(plain == payload) << plain.size() << " bytes decoded";
    }
  }
}

TEST_F(ProxyTest, PayloadLengthOtherThanDeclared) {
  startGateway();
  // The first number is what the frames really hold, the second what the header claims. The third
  // row is large, so that part of the body can be on its way upstream before the surplus is found.
  const struct {
    const char* name;
    std::size_t payload;
    std::size_t declared;
  } cases[] = {
      {"longer", 20, 10},
      {"shorter", 10, 20},
      {"much longer", 200000, 70000},
      {"declared empty", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        roundTrip(put("X-Amz-Content-Sha256: " + std::string(kHMAC) +
                          "\r\nX-Amz-Decoded-Content-Length: " + std::to_string(c.declared) +
                          "\r\n",
                      frameByHand(payloadOf(c.payload))));
    EXPECT_EQ(statusOf(r), "400") << r;
    EXPECT_TRUE(bodyOf(r).starts_with("Bad request: ")) << r;
    // The client's 400 does not rule out that the upstream request had already begun. An empty
    // list passes; any entry must have failed while reading or be shorter than its declared
    // length, so that a store would not keep it as a complete object. The 300 ms give a late entry
    // time to be recorded.
    for (const auto& s : take(300ms)) {
      EXPECT_TRUE(s.bodyFailed || static_cast<std::int64_t>(s.body.size()) < s.contentLength)
          << "upstream got a complete body of " << s.body.size() << " bytes";
    }
  }
}

TEST_F(ProxyTest, OutboundRequestCarriesOnlyWhatTheGatewaySigns) {
  startGateway();
  // The request is presigned by the client, with versionId placed among the signing parameters to
  // show that it alone survives. Connection names X-Hop, which makes that field valid for this one
  // connection, so it must go as well as Keep-Alive.
  const auto r = roundTrip(
      "GET /bucket/key?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=CLIENTKEY%2F20260101"
      "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20260101T000000Z&X-Amz-Expires=300"
      "&versionId=7&X-Amz-SignedHeaders=host&X-Amz-Signature=abcd&X-Amz-Security-Token=qtok"
      " HTTP/1.1\r\nHost: gw.local\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\n"
      "Keep-Alive: 300\r\nX-Amz-Security-Token: client-token\r\n"
      "X-Forwarded-For: 1.2.3.4\r\nX-Amz-Meta-Color: blue\r\n\r\n");
  ASSERT_EQ(statusOf(r), "200") << r;
  auto seen = take(2s);
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.target, "/bucket/key?versionId=7");
  // Neither the token in the query nor the one in the header may pass, since both belong to the
  // client's credentials.
  EXPECT_FALSE(s.header.Has("X-Amz-Security-Token"));
  EXPECT_FALSE(s.header.Has("X-Hop"));
  EXPECT_FALSE(s.header.Has("Keep-Alive"));
  // The gateway appends the address it was called from, here the loopback address, to the list the
  // client sent.
  EXPECT_EQ(s.header.Get("X-Forwarded-For"), "1.2.3.4, 127.0.0.1");
  // The client sent no payload hash, so the gateway fills in this marker itself.
  EXPECT_EQ(s.header.Get("X-Amz-Content-Sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(s.header.Get("X-Amz-Meta-Color"), "blue");

  const std::string signed_ = signedHeaders(s);
  EXPECT_TRUE(s.header.Get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"))
      << s.header.Get("Authorization");
  EXPECT_NE(s.header.Get("Authorization").find("/us-east-1/s3/aws4_request"), std::string::npos);
  for (const char* name : {"host", "x-amz-content-sha256", "x-amz-date", "x-forwarded-for",
                           "x-amz-meta-color"}) {
    EXPECT_TRUE(listHas(signed_, name)) << name << " not in " << signed_;
  }
  // A hop-by-hop field in the signed list would break the signature as soon as it is dropped on
  // the way.
  for (const char* name : {"connection", "x-hop", "keep-alive", "x-amz-security-token"}) {
    EXPECT_FALSE(listHas(signed_, name)) << name << " in " << signed_;
  }
}

TEST_F(ProxyTest, RootTargetStaysRoot) {
  startGateway();
  ASSERT_EQ(statusOf(roundTrip("GET / HTTP/1.1\r\nHost: gw.local\r\n\r\n")), "200");
  auto seen = take(2s);
  ASSERT_EQ(seen.size(), 1u);
  // A lone slash must be neither doubled nor lost when the target is joined to an endpoint without
  // a path.
  EXPECT_EQ(seen[0].target, "/");
}

TEST_F(ProxyTest, SSECHeaders) {
  const std::string clientHeaders =
      "X-Amz-Server-Side-Encryption-Customer-Algorithm: AES256\r\n"
      "X-Amz-Server-Side-Encryption-Customer-Key: Y2xpZW50\r\n"
      "X-Amz-Server-Side-Encryption-Customer-Key-MD5: bWQ1\r\n";
  // With a key the gateway's values replace the client's; without one the client's three headers
  // pass through as sent.
  const struct {
    const char* key;  // null: the gateway holds none
    const char* wantKey;
    const char* wantMD5;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
       "hRasmdxgYDKV3nvbahU1MA=="},
      {nullptr, "Y2xpZW50", "bWQ1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key ? "with key" : "without key");
    std::shared_ptr<ssec::Key> key;
    if (c.key) {
      auto k = ssec::NewSSEKey(c.key);
      ASSERT_TRUE(k) << k.error().message();
      key = std::move(*k);
    }
    // Each row needs a new gateway, because the key is handed over when the proxy is created.
    startGateway(staticCreds(), key);
    ASSERT_EQ(statusOf(roundTrip(put(clientHeaders, "abc"))), "200");
    auto seen = take(2s);
    ASSERT_EQ(seen.size(), 1u);
    const auto& h = seen[0].header;
    // Exactly one value: a second next to the client's would leave it open which key applies.
    EXPECT_EQ(h.Values("X-Amz-Server-Side-Encryption-Customer-Key").size(), 1u);
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Key"), c.wantKey);
    EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Key-MD5"), c.wantMD5);
    EXPECT_EQ(seen[0].body, "abc");
  }
}

TEST_F(ProxyTest, HTTPTrailersBecomeUnsignedAwsChunked) {
  startGateway();
  // Two HTTP chunks of 6 and 5 bytes make the 11 declared below, and the checksum follows the
  // closing chunk as an HTTP trailer.
  const std::string body =
      "6\r\nhello \r\n5\r\nworld\r\n0\r\nx-amz-checksum-crc32: " + std::string(kCrcValue) +
      "\r\n\r\n";
  // Ends without the blank line, so each request below can add headers of its own before closing
  // the head.
  const std::string head =
      "PUT /bucket/key HTTP/1.1\r\nHost: gw.local\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: x-amz-checksum-crc32\r\n";

  // The object keeps its own encoding behind the framing.
  const auto r = roundTrip(head + "Content-Encoding: gzip\r\n" +
                           "X-Amz-Decoded-Content-Length: 11\r\n\r\n" + body);
  ASSERT_EQ(statusOf(r), "200") << r;
  auto seen = take(2s);
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.header.Get("X-Amz-Content-Sha256"), "STREAMING-UNSIGNED-PAYLOAD-TRAILER");
  // The framing is put in front of the client's gzip in a single field, as it is the outer layer.
  EXPECT_EQ(s.header.Values("Content-Encoding"), std::vector<std::string_view>{"aws-chunked,gzip"});
  EXPECT_TRUE(listHas(signedHeaders(s), "content-encoding")) << signedHeaders(s);
  EXPECT_EQ(s.header.Get("X-Amz-Trailer"), kCrc);
  EXPECT_EQ(s.header.Get("X-Amz-Decoded-Content-Length"), "11");
  auto got = std::make_shared<http::Header>();
  auto [plain, ec] =
      decode(s.body, signer::AwsChunkedMode::kUnsignedTrailer, {std::string(kCrc)}, got);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(plain, "hello world");
  EXPECT_EQ(got->Get(kCrc), kCrcValue);

  // The same request without the decoded length, which the gateway cannot work out before the
  // chunked body has ended; hence 411 and nothing sent upstream.
  const auto refused = roundTrip(head + "\r\n" + body);
  EXPECT_EQ(statusOf(refused), "411") << refused;
  EXPECT_TRUE(take().empty());

  // A value of the wrong length cannot fill the trailer already declared upstream.
  const auto bad = roundTrip(head + "X-Amz-Decoded-Content-Length: 11\r\n\r\n" +
                             "b\r\nhello world\r\n0\r\nx-amz-checksum-crc32: AAAA\r\n\r\n");
  // The value has four characters where a CRC32 in base64 has eight. The payload itself is right:
  // hexadecimal b is 11.
  EXPECT_EQ(statusOf(bad), "400") << bad;
  EXPECT_TRUE(bodyOf(bad).starts_with("Bad request: ")) << bad;
  for (const auto& s2 : take(300ms)) {
    EXPECT_TRUE(s2.bodyFailed || static_cast<std::int64_t>(s2.body.size()) < s2.contentLength);
  }
}

// ";" is an ordinary character to S3: such a parameter is forwarded and signed, not dropped.
TEST_F(ProxyTest, QueryArrivesWholeAndSigned) {
  startGateway();
  std::string tags = "/bucket/key?tagging";
  // "tagging" and t1 to t9999 make exactly 10000 parameters, the largest number accepted.
  for (int i = 1; i < 10000; ++i) tags += "&t" + std::to_string(i);
  const struct {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/bucket?prefix=a;b&list-type=2", "/bucket?list-type=2&prefix=a%3Bb"},
      {"GET", "/bucket/key?versionId=abc;x", "/bucket/key?versionId=abc%3Bx"},
      {"GET", "/bucket?prefix=a%3Bb", "/bucket?prefix=a%3Bb"},
      {"PUT", tags, ""},  // as many parameters as a request may carry
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since the last target is tens of thousands of characters long.
    SCOPED_TRACE(c.target.substr(0, 40));
    const auto r = roundTrip(c.method + " " + c.target +
                             " HTTP/1.1\r\nHost: gw.local\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(statusOf(r), "200") << r;
    auto seen = take(2s);
    ASSERT_EQ(seen.size(), 1u);
    // The row without an expected text is checked by its number of separators and its signature.
    if (!c.want.empty()) {
      EXPECT_EQ(seen[0].target, c.want);
    }
    // Equal counts of "&" show that no parameter was dropped, even where the order or the escaping
    // changed, as in the first row.
    EXPECT_EQ(std::count(seen[0].target.begin(), seen[0].target.end(), '&'),
              std::count(c.target.begin(), c.target.end(), '&'));
    EXPECT_TRUE(signatureHolds(seen[0])) << seen[0].header.Get("Authorization");
  }
}

TEST_F(ProxyTest, QueryThatCannotBeForwardedWholeIsRefused) {
  startGateway();
  std::string tags = "/bucket/key?tagging";
  // Starting at 0 gives 10000 names besides "tagging", one more than is allowed.
  for (int i = 0; i < 10000; ++i) tags += "&t" + std::to_string(i);
  const struct {
    std::string target, body;  // body: "" for the server's own refusal
  } cases[] = {
      {tags, "Bad request: more than 10000 query parameters\n"},
      {"/bucket?prefix=%zz&list-type=2", ""},
      {"/bucket?prefix=a%2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 40));
    // The request has a body of five bytes, so a tag update cut down to fewer parameters would
    // really have changed something upstream.
    const auto r = roundTrip("PUT " + c.target +
                             " HTTP/1.1\r\nHost: gw.local\r\nContent-Length: 5\r\n\r\n<Tag>");
    EXPECT_EQ(statusOf(r), "400") << r;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(r), c.body);
    }
    // Nothing should arrive, so this waits the full 300 ms in each round.
    EXPECT_TRUE(take(300ms).empty());
  }
}

TEST_F(ProxyTest, PathCannotLeaveTheEndpointPath) {
  const std::string prefixed = "http://" + upstream_->LocalAddress() + "/base";
  const struct {
    std::string endpoint, path, forwarded;  // forwarded: "" when refused
  } cases[] = {
      {prefixed, "/../other", ""},
      {prefixed, "/bucket/../../other", ""},
      {prefixed, "/%2e%2E/other", ""},
      {prefixed, "/bucket/./key", ""},
      {prefixed, "/bucket/key..", "/base/bucket/key.."},
      {prefixed, "/bucket/a/..b", "/base/bucket/a/..b"},
      // Without a path of its own the endpoint gets keys with dot segments as they are.
      {"", "/bucket/../key", "/bucket/../key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.path);
    // The endpoint is fixed when the proxy is created, so each row restarts the gateway; an empty
    // endpoint stands for the upstream without a path.
    startGateway(staticCreds(), nullptr, c.endpoint);
    const auto r = roundTrip("GET " + c.path + " HTTP/1.1\r\nHost: gw.local\r\n\r\n");
    if (c.forwarded.empty()) {
      EXPECT_EQ(statusOf(r), "400") << r;
      EXPECT_TRUE(bodyOf(r).starts_with("Bad request: \".\" or \"..\" path segment")) << r;
      EXPECT_TRUE(take(300ms).empty());
      continue;
    }
    ASSERT_EQ(statusOf(r), "200") << r;
    auto seen = take(2s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.forwarded);
    EXPECT_TRUE(signatureHolds(seen[0])) << seen[0].header.Get("Authorization");
  }
}

TEST_F(ProxyTest, UnreachableUpstream) {
  std::string closed;
  {
    asio::io_context ioc;
    // Binding to port 0 yields a free port. The acceptor closes at the end of this block, so
    // nothing listens there and the connection is refused.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    closed = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  startGateway(staticCreds(), nullptr, closed);
  const auto r = roundTrip("GET /bucket/key HTTP/1.1\r\nHost: gw.local\r\n\r\n");
  EXPECT_EQ(statusOf(r), "502") << r;
  // The 502 has no body, so the reason stays hidden from the client.
  EXPECT_EQ(bodyOf(r), "");
}

}  // namespace
}  // namespace tarvel::proxy
