/*
 * Checks request signing both in its separate text steps and through SignV4 as a whole. Most tests
 * loop over a table of inputs and expected text, signing a fresh request for each row because
 * SignV4 changes the request it is given. Expected results are either written out by hand or built
 * from the step helpers in signer_testing.h, then compared with the headers, URL and body that
 * SignV4 leaves behind. The signing time is passed in, so results do not depend on the clock.
 * Derived keys are cached between calls, and the key test therefore asks for the same scopes
 * repeatedly.
 */
#include "signer/request_signature_v4.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/format.h"
#include "signer/request_signature_streaming_unsigned_trailer.h"
#include "signer_testing.h"

namespace tarvel::signer {
namespace {

using testing::ParseAmzDate;

// Several expected strings below spell out this instant as 20130524T000000Z or its day as
// 20130524, so changing it means changing them too.
const Clock::time_point kTime = ParseAmzDate("20130524T000000Z");

// Leaves the host field and the Host header unset, so the host that gets signed comes from the
// URL, port included. A target that does not parse makes value() throw, which fails the test at
// once.
http::Request newRequest(const std::string& target = "https://s3.example.com:9000/bucket/key") {
  http::Request req;
  req.method = "GET";
  req.url = boost::urls::parse_uri(target).value();
  return req;
}

// Applies the exclusion set of plain signing, not the streaming one. The host is passed separately
// because its line is not taken from the collected fields.
std::string canonicalHeadersOf(const http::Header& h, std::string_view host) {
  SignedFields fields;
  CollectSignedFields(fields, h, signingExcludedHeaders);
  std::string out;
  AppendCanonicalHeaders(out, fields, host);
  return out;
}

// Needs a signed request. The label "SignedHeaders=" is 14 characters long, and the search for the
// closing comma starts after it because the Credential part before it ends in a comma as well.
std::string signedHeadersOf(const http::Request& req) {
  const std::string_view auth = req.header.Get("Authorization");
  const auto from = auth.find("SignedHeaders=") + 14;
  return std::string(auth.substr(from, auth.find(',', from) - from));
}

TEST(SignV4, EmptyCredentialsLeaveTheRequestAlone) {
  // One missing half of the pair is enough to skip signing, so each half is left empty in turn.
  for (const auto& [ak, sk] : {std::pair{"", "secret"}, std::pair{"AKID", ""}}) {
    http::Request req = newRequest("https://h/b?b=2&a=1");
    req.header.Set("X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD");
    SignV4(req, {.accessKeyID = ak,
                 .secretAccessKey = sk,
                 .sessionToken = "token",
                 .region = "us-east-1",
                 .time = kTime});
    // One field means that no date, token or Authorization was added. The query still in its b, a
    // order shows that the URL was not made canonical either.
    EXPECT_EQ(req.header.Fields().size(), 1u);
    EXPECT_EQ(req.url.encoded_query(), "b=2&a=1");
  }
}

// The server works out the signature from the query it receives, so the forwarded URL must carry
// exactly the text that was signed. Each row is checked on CanonicalQuery alone and then on the
// URL after SignV4.
TEST(SignV4, QueryIsCanonicalInTheSignatureAndTheForwardedUrl) {
  // Pairs are sorted by name, and equal names keep their arrival order: "b=2&a=1&a=0" gives a=1
  // before a=0. A name without "=" gains one, "+" is read as a blank and written as %20, escapes
  // come out in upper case, and a pair with a malformed escape is dropped along with empty pieces.
  const std::pair<std::string, std::string> cases[] = {
      {"uploads", "uploads="},
      {"b=2&a=1&a=0", "a=1&a=0&b=2"},
      {"prefix=a+b", "prefix=a%20b"},
      {"prefix=a%20b", "prefix=a%20b"},
      {"k=a*b", "k=a%2Ab"},
      {"k=%2b", "k=%2B"},
      {"k=a/b~c", "k=a%2Fb~c"},
      // ";" is an ordinary character to S3, escaped like any other.
      {"a=1;b=2&c=3", "a=1%3Bb%3D2&c=3"},
      {"prefix=a;b&list-type=2", "list-type=2&prefix=a%3Bb"},
      {"versionId=abc;x", "versionId=abc%3Bx"},
      {";=%3b", "%3B=%3B"},
      {"k=%zz&c=3", "c=3"},
      {"k=%2&c=3", "c=3"},
      {"%zz=1&c=3", "c=3"},
      {"&&a=1&", "a=1"},
      {"q.options=1&q=2", "q=2&q.options=1"},  // by name, not by "name=value"
      {"B=1&a=2", "B=1&a=2"},                  // byte order
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(CanonicalQuery(raw), want) << raw;
    // A URL cannot hold a malformed escape; the others go through signing.
    const std::string target = "https://h/b?" + raw;
    auto url = boost::urls::parse_uri(target);
    if (!url) continue;
    http::Request req = newRequest();
    req.url = *url;
    SignV4(
        req,
        {.accessKeyID = "AKID", .secretAccessKey = "secret", .region = "us-east-1", .time = kTime});
    // encoded_query() returns the text without decoding it, so a difference in escaping alone,
    // such as %2b for %2B, would fail here.
    EXPECT_EQ(req.url.encoded_query(), want) << raw;
  }
}

// However long, a query is signed whole: dropping it would turn "PUT ?tagging" into a PUT of
// the object.
TEST(CanonicalQuery, NoPieceLimit) {
  // The name that matters is put first in the input but sorts after every "a", so a limit on
  // pieces at either end of the work would show.
  std::string raw = "tagging";
  for (int i = 0; i < 10000; ++i) raw += "&a=1";
  const std::string query = CanonicalQuery(raw);
  // Each "a=1" plus its "&" takes 4 characters and "tagging=" takes 8, which makes 40008.
  EXPECT_EQ(query.size(), 10000 * 4 + std::string("tagging=").size());
  EXPECT_TRUE(query.ends_with("&tagging=")) << query.substr(query.size() - 20);
}

TEST(AppendTrimmed, WhiteSpace) {
  // Blanks at the ends go, and an inner run of white space becomes one blank, whether it is ASCII
  // or a Unicode space in UTF-8. The U+0085 literal is split before "b" because a hex escape takes
  // in every hex digit that follows, and b is one.
  const std::pair<std::string, std::string> cases[] = {
      {"  a   b  ", "a b"},
      {"\t x\r\n  y \v\f", "x y"},
      {"a\xC2\xA0\xC2\x85"
       "b",
       "a b"},                                                     // U+00A0, U+0085
      {"a\xE3\x80\x80\xE2\x80\x83z", "a z"},                       // U+3000, U+2003
      {"caf\xC3\xA9 \xE2\x80\x8B!", "caf\xC3\xA9 \xE2\x80\x8B!"},  // U+200B is not a space
      {"", ""},
      {"   ", ""},
      // Values that are nearly plain: single inner blanks are kept as they are, anything
      // else is folded.
      {"a b c", "a b c"},
      {"ab ", "ab"},
      {" ab", "ab"},
      {"a \tb", "a b"},
      {"a b\xC2\xA0", "a b"},
      {"a\xC2\xA3 b", "a\xC2\xA3 b"},  // U+00A3 is not a space
  };
  for (const auto& [in, want] : cases) {
    // The function appends, so each row needs an empty string of its own.
    std::string out;
    AppendTrimmed(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// Names are lowered before they are compared, so the two spellings of the L header become one
// line. Their values are joined by a comma without a blank, in the order they were added.
TEST(CanonicalHeaders, ValuesTrimmedAndJoined) {
  http::Header h;
  h.Add("X-Amz-Meta-A", "  a   b  ");
  h.Add("X-Amz-Meta-L", "x");
  h.Add("x-amz-meta-l", "y");
  EXPECT_EQ(canonicalHeadersOf(h, "h"), "host:h\nx-amz-meta-a:a b\nx-amz-meta-l:x,y\n");
}

TEST(CanonicalHeaders, SortedByNameWithValuesInArrivalOrder) {
  // Few fields and many take different sorting paths; both must order alike.
  for (int n : {5, 40}) {
    http::Header h;
    std::string want = "host:h\n";
    // Padding to three digits makes text order agree with number order; without it "10" would sort
    // before "2".
    const auto num = [](int i) { return std::to_string(1000 + i).substr(1); };  // "007"
    // Fields are added from the highest number down, so output in arrival order would fail.
    for (int i = n - 1; i >= 0; --i) h.Add("X-Amz-Meta-" + num(i), "b");
    h.Add("x-amz-meta-000", "a");  // after "b", though added last
    // Only number 0 has two values. Its "b" was added in the loop and its "a" afterwards, so a
    // sort that is not stable, or that also compares values, would give "a,b".
    for (int i = 0; i < n; ++i) want += "x-amz-meta-" + num(i) + (i == 0 ? ":b,a\n" : ":b\n");
    EXPECT_EQ(canonicalHeadersOf(h, "h"), want) << n << " fields";
  }
}

TEST(SignV4, SignedHeaderListAndExclusions) {
  http::Request req = newRequest();
  for (const char* name :
       {"Content-Type", "User-Agent", "Accept-Encoding", "X-Amz-Content-Sha256"}) {
    req.header.Set(name, "v");
  }
  // The copy is taken before SignV4 adds X-Amz-Date and Authorization to the first request, which
  // is why the streaming list below has no x-amz-date.
  http::Request streaming = newRequest();
  streaming.header = req.header;
  SignV4(
      req,
      {.accessKeyID = "AKID", .secretAccessKey = "secret", .region = "us-east-1", .time = kTime});
  EXPECT_EQ(signedHeadersOf(req), "content-type;host;x-amz-content-sha256;x-amz-date");
  // The two exclusion sets differ: the streaming one leaves out content-type but keeps
  // accept-encoding, while plain signing does the reverse. Both leave out user-agent.
  EXPECT_EQ(testing::SignedHeadersOf(streaming.header, streamingExcludedHeaders),
            "accept-encoding;host;x-amz-content-sha256");
}

TEST(SignedHost, Table) {
  // An empty string means the field or header is not set. The rows give the order of choice: the
  // Host header, then the host field, then the URL.
  struct Case {
    std::string field, header, want;
  };
  const Case cases[] = {
      {"b", "a", "a"},
      {"b", "b", "b"},
      {"b", "", "b"},
      {"", "", "s3.example.com:9000"},  // the URL's, port included
      {"Mixed.Case:1", "", "Mixed.Case:1"},
  };
  for (const auto& c : cases) {
    http::Request req = newRequest();
    req.host = c.field;
    if (!c.header.empty()) req.header.Set("Host", c.header);
    EXPECT_EQ(SignedHost(req), c.want);
    // The host line keeps the spelling and port of the chosen host, and a Host header adds no
    // second line.
    EXPECT_EQ(canonicalHeadersOf(req.header, SignedHost(req)), "host:" + c.want + "\n");
  }
}

TEST(SignV4, UnsignedPayloadWhenNoHashIsGiven) {
  http::Request req = newRequest();
  EXPECT_EQ(HashedPayload(req.header), "UNSIGNED-PAYLOAD");
  // The payload hash is the last line of a canonical request, so the ending shows what was signed
  // for the body.
  const std::string creq =
      testing::CanonicalRequestOf(req, signingExcludedHeaders, HashedPayload(req.header));
  EXPECT_TRUE(creq.ends_with("\nUNSIGNED-PAYLOAD"));
  SignV4(
      req,
      {.accessKeyID = "AKID", .secretAccessKey = "secret", .region = "us-east-1", .time = kTime});
  // The fallback is used in the signature only; the request is not given a header it did not have.
  EXPECT_FALSE(req.header.Has("X-Amz-Content-Sha256"));
}

TEST(SignV4, SessionToken) {
  struct Case {
    // s3session and clientToken are headers already on the request, while token comes with the
    // credentials. A token from the credentials replaces the client's, and without one the
    // client's stays and is signed.
    std::string token, s3session, clientToken, want;  // want: X-Amz-Security-Token, "" none
  };
  const Case cases[] = {
      {"tok", "", "", "tok"},
      {"tok", "", "old", "tok"},
      {"tok", "express", "", ""},  // an S3 Express session needs no security token
      {"", "", "client", "client"},
  };
  for (const auto& c : cases) {
    http::Request req = newRequest();
    if (!c.s3session.empty()) req.header.Set("x-amz-s3session-token", c.s3session);
    if (!c.clientToken.empty()) req.header.Set("X-Amz-Security-Token", c.clientToken);
    SignV4(req, {.accessKeyID = "AKID",
                 .secretAccessKey = "secret",
                 .sessionToken = c.token,
                 .region = "us-east-1",
                 .time = kTime});
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), c.want) << c.token;
    // Sending and signing must go together, so the name is in the signed list exactly when the
    // header has a value.
    EXPECT_EQ(signedHeadersOf(req).find("x-amz-security-token") != std::string::npos,
              !c.want.empty());
  }
}

TEST(SignV4, AuthorizationLayoutAndService) {
  for (const std::string service : {"s3", "s3express"}) {
    http::Request req = newRequest();
    SignV4(req, {.accessKeyID = "AKID",
                 .secretAccessKey = "secret",
                 .region = "eu-1",
                 .service = service,
                 .time = kTime});
    const std::string auth(req.header.Get("Authorization"));
    // Compares everything before the signature, including the blank after each comma. The service
    // appears only in the credential scope.
    EXPECT_EQ(auth.substr(0, auth.find("Signature=")),
              "AWS4-HMAC-SHA256 Credential=AKID/20130524/eu-1/" + service +
                  "/aws4_request, SignedHeaders=host;x-amz-date, ");
  }
}

// The scope date is the date of X-Amz-Date, from one reading of the clock.
// Derived keys are cached per thread; every part of the scope must still tell keys apart,
// also once more scopes have been used than the cache holds.
TEST(SigningKey, CacheKeepsScopesApart) {
  const Clock::time_point nextDay = kTime + std::chrono::hours(24);
  struct Scope {
    std::string secret, region;
    Clock::time_point t;
    std::string service;
  };
  // Each later scope differs from the first in exactly one part: day, region, service, secret, and
  // service again. A cache lookup that ignored one part would return the first scope's key.
  const std::vector<Scope> scopes = {
      {"secret", "us-east-1", kTime, "s3"},  {"secret", "us-east-1", nextDay, "s3"},
      {"secret", "eu-west-1", kTime, "s3"},  {"secret", "us-east-1", kTime, "s3express"},
      {"secret2", "us-east-1", kTime, "s3"}, {"secret", "us-east-1", kTime, "sts"}};
  std::set<std::string> seen;
  // The first round derives the keys; the later rounds ask again in the same order, so a key may
  // come from the cache or be derived anew after being pushed out.
  for (int round = 0; round < 3; ++round) {
    for (const auto& s : scopes) {
      seen.insert(testing::Probe(SigningKey(s.secret, shortDate(s.t), s.region, s.service)));
    }
  }
  // Fewer probes than scopes means that two scopes shared a key; more means that one scope gave
  // different keys in different rounds.
  EXPECT_EQ(seen.size(), scopes.size());

  // The derivation AWS publishes, derived and then taken from the cache.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(testing::Probe(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215",
                                        "us-east-1", "iam")),
              testing::Probe(HmacSha256Key(testing::Unhex(
                  "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"))));
  }
}

TEST(SignV4, Midnight) {
  using namespace std::chrono;
  // One millisecond before the new year. The time must be cut to the second, because rounding up
  // would move both the date and the scope into 2024.
  const auto lastInstant = ParseAmzDate("20231231T235959Z") + milliseconds(999);
  EXPECT_EQ(amzDate(lastInstant), "20231231T235959Z");
  EXPECT_EQ(testing::ScopeOf(lastInstant, "r", "s3"), "20231231/r/s3/aws4_request");
  EXPECT_EQ(testing::ScopeOf(lastInstant + milliseconds(1), "r", "s3"),
            "20240101/r/s3/aws4_request");

  http::Request req = newRequest();
  SignV4(req,
         {.accessKeyID = "AKID", .secretAccessKey = "secret", .region = "r", .time = lastInstant});
  EXPECT_EQ(req.header.Get("X-Amz-Date"), "20231231T235959Z");
  const std::string_view auth = req.header.Get("Authorization");
  // The day in the scope must be the day in X-Amz-Date.
  EXPECT_EQ(auth.substr(0, auth.find(',')),
            "AWS4-HMAC-SHA256 Credential=AKID/20231231/r/s3/aws4_request");
  // One second before the epoch the count is negative, so the day must be rounded down; rounding
  // toward zero would give 19700101.
  EXPECT_EQ(amzDate(ParseAmzDate("19691231T235959Z")), "19691231T235959Z");
}

TEST(SignV4, StsSignsThePayloadHashWithoutItsHeader) {
  http::Request req = newRequest("https://sts.example.com/");
  req.method = "POST";
  req.header.Set("X-Amz-Content-Sha256", "abc");
  SignV4(req, {.accessKeyID = "AKID",
               .secretAccessKey = "secret",
               .region = "us-east-1",
               .service = "sts",
               .time = kTime});
  EXPECT_FALSE(req.header.Has("X-Amz-Content-Sha256"));
  EXPECT_EQ(signedHeadersOf(req), "host;x-amz-date");
  // Written by hand: method, path, an empty query line, the header lines, a blank line, the signed
  // list and the hash. The last line is the value of the header that was removed, so it must be
  // read before the removal.
  const std::string creq =
      "POST\n/\n\nhost:sts.example.com\nx-amz-date:20130524T000000Z\n\nhost;x-amz-date\nabc";
  const std::string want =
      testing::SignatureOf("secret", kTime, "us-east-1", "sts",
                           testing::StringToSignOf(kTime, "us-east-1", "sts", creq));
  EXPECT_TRUE(req.header.Get("Authorization").ends_with("Signature=" + want));
}

TEST(SignV4, TrailerSetFramesTheRequest) {
  // -1 stands for a body of unknown length.
  for (const std::int64_t length : {std::int64_t{5}, std::int64_t{-1}}) {
    http::Request req = newRequest();
    req.method = "PUT";
    req.contentLength = length;
    req.header.Set("Content-Encoding", "gzip");
    req.body = std::make_unique<http::StringBody>("hello");
    auto trailer = std::make_shared<http::Header>();
    trailer->Add("X-Amz-Checksum-Crc32", "AAAAAA==");
    SignV4(req, {.accessKeyID = "AKID",
                 .secretAccessKey = "secret",
                 .region = "us-east-1",
                 .time = kTime,
                 .trailer = trailer});

    EXPECT_EQ(req.header.Values("X-Amz-Trailer"),
              std::vector<std::string_view>{"x-amz-checksum-crc32"});
    EXPECT_EQ(req.header.Get("Content-Encoding"), "aws-chunked,gzip");
    EXPECT_EQ(req.header.Get("X-Amz-Decoded-Content-Length"), std::to_string(length));
    // The framing headers are in the signed list, so they must be set before the signature is
    // made.
    EXPECT_EQ(signedHeadersOf(req),
              "content-encoding;host;x-amz-date;x-amz-decoded-content-length;x-amz-trailer");
    // The trailer now travels inside the body, so it must not also be sent as an HTTP trailer.
    EXPECT_EQ(req.trailer, nullptr);
    EXPECT_EQ(req.transferEncoding, std::vector<std::string>{"aws-chunked"});
    EXPECT_EQ(req.contentLength, UnsignedStreamLength(length, kChunkSize, trailer.get()));
    auto [body, ec] = testing::ReadBody(*req.body);
    if (length == 5) {
      EXPECT_FALSE(ec);
      // A chunk of 5 bytes, the zero chunk, the trailer line ending in a bare LF, then two CRLFs:
      // 47 bytes in all.
      EXPECT_EQ(body, "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:AAAAAA==\n\r\n\r\n");
    } else {
      EXPECT_EQ(ec, ContentLengthMismatch());  // an unknown length never matches
    }
  }
}

// The framing comes first and once; the client's own codings stay the object's.
TEST(SignV4, TrailerKeepsTheClientsContentEncoding) {
  // An aws-chunked sent by the client is recognised in any case and position, taken out, and put
  // back once at the front.
  const struct {
    std::vector<std::string> sent;  // one field each
    std::string want;
  } cases[] = {
      {{}, "aws-chunked"},
      {{"gzip"}, "aws-chunked,gzip"},
      {{"aws-chunked"}, "aws-chunked"},
      {{"aws-chunked,gzip"}, "aws-chunked,gzip"},
      {{"gzip, AWS-Chunked"}, "aws-chunked,gzip"},
      {{"gzip", "br"}, "aws-chunked,gzip,br"},
  };
  for (const auto& c : cases) {
    http::Request req = newRequest();
    req.method = "PUT";
    req.contentLength = 5;
    for (const auto& v : c.sent) req.header.Add("Content-Encoding", v);
    req.body = std::make_unique<http::StringBody>("hello");
    auto trailer = std::make_shared<http::Header>();
    trailer->Add("X-Amz-Checksum-Crc32", "AAAAAA==");
    SignV4(req, {.accessKeyID = "AKID",
                 .secretAccessKey = "secret",
                 .region = "us-east-1",
                 .time = kTime,
                 .trailer = trailer});
    // Values returns every field of that name, so this also checks that several fields were merged
    // into one.
    EXPECT_EQ(req.header.Values("Content-Encoding"), std::vector<std::string_view>{c.want})
        << c.want;
  }
}

}  // namespace
}  // namespace tarvel::signer
