// Requests that a server and the store behind it could read two ways, sent as raw bytes to the
// gateway: each is refused before anything of it reaches the upstream, or forwarded exactly as
// meant.
#include <gtest/gtest.h>

#include <cstdio>

#include "proxy/proxy_fixture.h"

namespace tarvel::proxy {
namespace {

using http::testing::bodyOf;
using testing::kCrc;
using testing::kCrcValue;
using testing::listHas;
using testing::ProxyTest;
using testing::signedHeaders;
using testing::statusOf;
using namespace std::chrono_literals;

// A request line, Host, the given field lines, the blank line and the body.
std::string request(std::string_view line, std::string_view fields, std::string_view body = "") {
  // Host goes in right after the request line, so a row that adds a Host field of its own has two.
  // Field lines must bring their CRLF, since the one appended after them is the blank line;
  // without it the body would be read as header. No length is worked out here: each row writes the
  // framing it wants to test.
  std::string out(line);
  out.append("\r\nHost: gw.local\r\n").append(fields).append("\r\n").append(body);
  return out;
}

const std::string kPut = "PUT /bucket/key HTTP/1.1";
// One chunk of five bytes, the last chunk, and the blank line that ends an empty trailer: 15 bytes
// in all.
const std::string kHello = "5\r\nhello\r\n0\r\n\r\n";  // chunked
// A complete request used as a body. If the gateway took the first request to have no body, these
// bytes would be read as the next one on the connection, and the upstream would see a DELETE.
const std::string kDelete = request("DELETE /bucket/other HTTP/1.1", "");

// "hello" as one signed aws-chunked chunk (signatures are not checked), then the final chunk
// and the given trailer lines, each ending in CRLF.
std::string awsChunked(std::string_view trailer) {
  // The CRLF is part of sig because it closes both chunk-size lines. A SHA-256 signature in hex
  // has 64 digits, so the lines have their real length: sig is 17 + 64 + 2 = 83 bytes.
  const std::string sig = ";chunk-signature=" + std::string(64, 'e') + "\r\n";
  std::string out = "5" + sig + "hello\r\n0" + sig;
  // Without trailer lines the blank line follows the final chunk at once. The whole is 177 bytes,
  // which chunked() announces as b1.
  if (trailer.empty()) return out + "\r\n";
  // The signature line is joined on directly, so a trailer whose last line lacks its CRLF would
  // run into it.
  return out.append(trailer) + "x-amz-trailer-signature:" + std::string(64, 'e') + "\r\n\r\n";
}

// The body as one HTTP chunk, without the last chunk.
std::string chunked(std::string_view body) {
  // Room for the longest size line: 16 hex digits of a 64-bit size, CRLF and the terminating null
  // make 19.
  char size[20];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  // The last chunk is left to the caller, who can then put HTTP trailer fields between it and the
  // final blank line.
  return size + std::string(body) + "\r\n";
}

// How far a request may get. kUnfinished exists because a bad trailer is only seen after the body,
// when the upload to the store may already be under way; all that can be asked then is that the
// store never gets a complete request.
enum class Upstream {
  kNothing,     // no request at all
  kUnfinished,  // no complete request: an upload that failed midway is cut before its end
  kForwarded,   // exactly one request, the one meant
};

// The request is an owned string because rows build it by concatenation. The views point at string
// literals, which outlive the table; a view of a temporary string would dangle once the table is
// built.
struct Case {
  const char* name;
  std::string request;
  int status;
  std::string_view reason;  // in the answer's body
  // A row that stops after its reason thereby demands that nothing reached the upstream, the
  // strictest outcome for a refusal.
  Upstream upstream = Upstream::kNothing;
  std::string_view seen = {};     // kForwarded: method and target
  // Compared for each forwarded row, so a row that leaves it empty, such as the GET, demands an
  // empty body.
  std::string_view payload = {};  // kForwarded: the body, decoded when aws-chunked
  std::string_view field = {};    // kForwarded: a field that arrives, as "v", and is signed
};

TEST_F(ProxyTest, AmbiguousFramingAndFields) {
  // The unsigned streaming row gives its Content-Length as the literal 47: 13 bytes for the chunk
  // and the last chunk, 32 for this line and 2 for the blank line. Changing the length of kCrc or
  // kCrcValue means changing that number too.
  const std::string crcTrailer = std::string(kCrc) + ": " + std::string(kCrcValue) + "\r\n";
  // The first line is the checksum that the row announces in X-Amz-Trailer, the second is not
  // announced. The valid line comes first, so the refusal has to come from looking at each line
  // and not just at the first.
  const std::string forgedTrailer =
      std::string(kCrc) + ":" + std::string(kCrcValue) + "\r\nx-amz-security-token:forged\r\n";
  // What decides between kNothing and kUnfinished is where the fault shows. A bad field in the
  // header is refused before the body is forwarded, and so is a Trailer field announcing something
  // other than a checksum. A field that only turns up behind hello is kUnfinished. The forwarded
  // rows at the end are near neighbours of refused ones, such as an underscore in a metadata name,
  // and keep the rules from growing too broad.
  const Case cases[] = {
      // The body of a request the gateway reads as having none would be its next request.
      {"final coding not chunked", request(kPut, "Transfer-Encoding: gzip\r\n", kDelete), 400,
       "chunked is not the final coding"},
      {"chunked before another coding",
       request(kPut, "Transfer-Encoding: chunked, identity\r\n", kHello), 400,
       "chunked is not the final coding"},
      {"a coding named like chunked", request(kPut, "Transfer-Encoding: xchunked\r\n", kHello), 400,
       "chunked is not the final coding"},
      {"chunked twice in one field",
       request(kPut, "Transfer-Encoding: chunked, chunked\r\n", kHello), 400,
       "chunked given twice"},
      {"chunked twice in two fields",
       request(kPut, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", kHello), 400,
       "bad Transfer-Encoding"},
      {"quoted coding", request(kPut, "Transfer-Encoding: \"chunked\"\r\n", kHello), 400,
       "not a list of codings"},
      {"empty value", request(kPut, "Transfer-Encoding: \r\n", kHello), 400, "names no coding"},
      {"coding not implemented", request(kPut, "Transfer-Encoding: gzip, chunked\r\n", kHello), 501,
       "\"gzip\" not implemented"},
      {"coding not implemented, in two fields",
       request(kPut, "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", kHello), 501,
       "\"gzip\" not implemented"},
      {"HTTP/1.0", request("PUT /bucket/key HTTP/1.0", "Transfer-Encoding: chunked\r\n", kHello),
       400, "HTTP/1.0"},
      {"with Content-Length after",
       request(kPut, "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 400,
       "Transfer-Encoding and Content-Length"},
      {"with Content-Length before",
       request(kPut, "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", kHello), 400,
       "bad Transfer-Encoding"},
      {"two Host fields", request("GET /bucket/key HTTP/1.1", "Host: other.example\r\n"), 400,
       "more than one Host"},
      {"Content-Length with an underscore",
       request(kPut, "Content_Length: 5\r\nTransfer-Encoding: chunked\r\n", kHello), 400,
       "read as Content-Length"},
      {"Transfer-Encoding with an underscore",
       request(kPut, "Transfer_Encoding: chunked\r\nContent-Length: 5\r\n", "hello"), 400,
       "read as Transfer-Encoding"},
      {"Proxy-Connection with an underscore",
       request("GET /bucket/key HTTP/1.1", "proxy_connection: close\r\n"), 400,
       "read as Proxy-Connection"},
      // Fields the gateway decides on, sets or removes.
      {"X-Amz-Content-Sha256 twice",
       request(kPut,
               "X-Amz-Content-Sha256: UNSIGNED-PAYLOAD\r\n"
               "X-Amz-Content-Sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nContent-Length: 5\r\n",
               "hello"),
       400, "X-Amz-Content-Sha256 given more than once"},
      {"X-Amz-Decoded-Content-Length twice",
       request(kPut,
               "X-Amz-Decoded-Content-Length: 5\r\nX-Amz-Decoded-Content-Length: 500\r\n"
               "Content-Length: 5\r\n",
               "hello"),
       400, "X-Amz-Decoded-Content-Length given more than once"},
      {"X-Amz-Trailer twice",
       request(kPut,
               "X-Amz-Trailer: x-amz-checksum-crc32\r\nX-Amz-Trailer: x-amz-checksum-sha1\r\n"
               "Content-Length: 5\r\n",
               "hello"),
       400, "X-Amz-Trailer given more than once"},
      {"X-Amz-Security-Token with underscores",
       request("GET /bucket/key HTTP/1.1", "X_Amz_Security_Token: forged\r\n"), 400,
       "read as X-Amz-Security-Token"},
      {"X-Amz-Content-Sha256 with an underscore",
       request(kPut, "X-Amz-Content_Sha256: UNSIGNED-PAYLOAD\r\nContent-Length: 5\r\n", "hello"),
       400, "read as X-Amz-Content-Sha256"},
      {"SSE-C key with underscores",
       request("GET /bucket/key HTTP/1.1",
               "x_amz_server_side_encryption_customer_key: Y2xpZW50\r\n"),
       400, "read as X-Amz-Server-Side-Encryption-Customer-Key"},
      {"X-Forwarded-For with underscores",
       request("GET /bucket/key HTTP/1.1", "X_Forwarded_For: 10.0.0.1\r\n"), 400,
       "read as X-Forwarded-For"},
      // Trailer fields: only announced checksums are carried, in the gateway's own framing.
      {"unannounced trailer field",
       request(kPut, "Transfer-Encoding: chunked\r\n",
               "5\r\nhello\r\n0\r\nX-Amz-Security-Token: forged\r\n\r\n"),
       400, "trailer field", Upstream::kUnfinished},
      {"announced checksum and an unannounced trailer field",
       request(kPut,
               "Transfer-Encoding: chunked\r\nTrailer: x-amz-checksum-crc32\r\n"
               "X-Amz-Decoded-Content-Length: 5\r\n",
               "5\r\nhello\r\n0\r\n" + crcTrailer + "Authorization: forged\r\n\r\n"),
       400, "trailer field", Upstream::kUnfinished},
      {"announced trailer field that is not a checksum",
       request(kPut,
               "Transfer-Encoding: chunked\r\nTrailer: X-Amz-Security-Token\r\n"
               "X-Amz-Decoded-Content-Length: 5\r\n",
               "5\r\nhello\r\n0\r\nX-Amz-Security-Token: forged\r\n\r\n"),
       400, "no length known"},
      {"HTTP trailer field on an aws-chunked upload",
       request(kPut,
               "X-Amz-Content-Sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n"
               "X-Amz-Decoded-Content-Length: 5\r\nContent-Encoding: aws-chunked\r\n"
               "Transfer-Encoding: chunked\r\n",
               chunked(awsChunked("")) + "0\r\nX-Amz-Security-Token: forged\r\n\r\n"),
       400, "trailer field", Upstream::kUnfinished},
      {"unannounced field in the aws-chunked trailer",
       request(kPut,
               "X-Amz-Content-Sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER\r\n"
               "X-Amz-Trailer: x-amz-checksum-crc32\r\nX-Amz-Decoded-Content-Length: 5\r\n"
               "Content-Encoding: aws-chunked\r\nContent-Length: " +
                   std::to_string(awsChunked(forgedTrailer).size()) + "\r\n",
               awsChunked(forgedTrailer)),
       400, "not announced", Upstream::kUnfinished},
      // A body framed in a way the gateway cannot take off.
      {"unknown signed streaming marker",
       request(kPut,
               "X-Amz-Content-Sha256: STREAMING-AWS4-FOO\r\nX-Amz-Decoded-Content-Length: 5\r\n"
               "Content-Length: 25\r\n",
               "5;chunk-signature=x\r\nhello"),
       400, "unknown streaming marker"},
      {"unknown unsigned streaming marker",
       request(kPut,
               "X-Amz-Content-Sha256: STREAMING-UNSIGNED-PAYLOAD\r\n"
               "X-Amz-Decoded-Content-Length: 5\r\nContent-Length: 10\r\n",
               "5\r\nhello\r\n"),
       400, "unknown streaming marker"},
      // Methods and targets the gateway answers itself.
      {"TRACE", request("TRACE /bucket/key HTTP/1.1", ""), 405, "TRACE"},
      {"TRACK", request("TRACK /bucket/key HTTP/1.1", ""), 405, "TRACK"},
      {"TRACE in lower case", request("trace /bucket/key HTTP/1.1", ""), 405, "TRACE"},
      {"CONNECT", request("CONNECT gw.local:443 HTTP/1.1", ""), 405, "CONNECT"},
      {"OPTIONS *", request("OPTIONS * HTTP/1.1", ""), 400, "OPTIONS * is not forwarded"},
      {"asterisk with GET", request("GET * HTTP/1.1", ""), 400, "only valid with OPTIONS"},
      {"authority with GET", request("GET gw.local:443 HTTP/1.1", ""), 400,
       "neither a path nor an absolute URL"},
      // The answer's text goes to the access log: a presigned signature must not ride along.
      {"authority with a signed query",
       request("GET gw.local:443?X-Amz-Signature=abc HTTP/1.1", ""), 400,
       "target \"gw.local:443\" is neither"},

      {"chunked upload", request(kPut, "Transfer-Encoding: chunked\r\n", kHello), 200, "",
       Upstream::kForwarded, "PUT /bucket/key", "hello"},
      {"metadata name with an underscore",
       request(kPut, "x-amz-meta-my_key: v\r\nContent-Length: 5\r\n", "hello"), 200, "",
       Upstream::kForwarded, "PUT /bucket/key", "hello", "x-amz-meta-my_key"},
      {"announced checksum trailer",
       request(kPut,
               "Transfer-Encoding: chunked\r\nTrailer: x-amz-checksum-crc32\r\n"
               "X-Amz-Decoded-Content-Length: 5\r\n",
               "5\r\nhello\r\n0\r\n" + crcTrailer + "\r\n"),
       200, "", Upstream::kForwarded, "PUT /bucket/key", "hello"},
      {"unsigned streaming upload, forwarded as it came",
       request(kPut,
               "X-Amz-Content-Sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n"
               "Content-Encoding: aws-chunked\r\nX-Amz-Decoded-Content-Length: 5\r\n"
               "X-Amz-Trailer: x-amz-checksum-crc32\r\nContent-Length: 47\r\n",
               "5\r\nhello\r\n0\r\n" + crcTrailer + "\r\n"),
       200, "", Upstream::kForwarded, "PUT /bucket/key", "hello"},
      {"absolute URL", request("GET http://gw.local/bucket/key HTTP/1.1", ""), 200, "",
       Upstream::kForwarded, "GET /bucket/key"},
      {"OPTIONS on a path", request("OPTIONS /bucket HTTP/1.1", "Origin: https://a.example\r\n"),
       200, "", Upstream::kForwarded, "OPTIONS /bucket"},
  };
  // One gateway serves all the rows, so a row also runs against whatever state the rows before it
  // left behind.
  startGateway();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = sendAll(c.request);
    EXPECT_EQ(statusOf(answer), std::to_string(c.status)) << answer;
    // Forwarded rows have an empty reason, which find() locates at position 0, so this holds for
    // them whatever the body is.
    EXPECT_NE(bodyOf(answer).find(c.reason), std::string::npos) << answer;
    // HTTP requires a 405 to list the allowed methods. The CRLF on both sides makes the match
    // cover the whole line, so one method more or less fails.
    if (c.status == 405) {
      EXPECT_NE(answer.find("\r\nAllow: GET, HEAD, PUT, POST, DELETE, OPTIONS\r\n"),
                std::string::npos)
          << answer;
    }
    switch (c.upstream) {
      case Upstream::kNothing:
        // Each request is reported by method and target, which tells a forwarded original from one
        // that was cut out of its body.
        for (const auto& s : take())
          ADD_FAILURE() << "upstream got " << s.method << " " << s.target;
        break;
      case Upstream::kUnfinished:
        // No request at all passes as well: the loop then has nothing to check.
        for (const auto& s : take(300ms)) {
          // Either sign of a cut is enough: reading the body failed, or fewer bytes came than were
          // announced, say 3 of 5. The cast keeps the comparison signed; in an unsigned one a
          // negative length would turn into a huge number and let any body pass.
          EXPECT_TRUE(s.bodyFailed || static_cast<std::int64_t>(s.body.size()) < s.contentLength)
              << "upstream got a complete " << s.method << " " << s.target;
        }
        break;
      case Upstream::kForwarded: {
        const auto seen = take();
        // Fatal, because seen[0] is read next. Two requests would mean that part of the first was
        // taken for another.
        ASSERT_EQ(seen.size(), 1u);
        const auto& s = seen[0];
        EXPECT_EQ(s.method + " " + s.target, c.seen);
        EXPECT_FALSE(s.bodyFailed);
        std::string payload = s.body;
        // A body still in aws-chunked framing is decoded first, so that such rows and plain ones
        // are both compared with the bare payload, hello.
        if (s.header.Get("Content-Encoding") == "aws-chunked") {
          // The names come from the header the upstream received, not from the row, so the
          // forwarded announcement has to match the forwarded trailer. Fatal, because *names is
          // read below.
          auto names = signer::AnnouncedTrailerNames(s.header);
          ASSERT_TRUE(names);
          http::error_code ec;
          std::tie(payload, ec) = decode(s.body, signer::AwsChunkedMode::kUnsignedTrailer, *names);
          // Checked apart from the payload: the framing can break in the trailer, after all of
          // hello has been decoded, and the comparison below would not notice.
          EXPECT_FALSE(ec) << ec.message();
        }
        EXPECT_EQ(payload, c.payload);
        if (!c.field.empty()) {
          // Arriving is not enough: the name, underscore included, must also be in the list of
          // signed headers, or the signature would not cover the field.
          EXPECT_EQ(s.header.Get(c.field), "v");
          EXPECT_TRUE(listHas(signedHeaders(s), c.field)) << signedHeaders(s);
        }
        break;
      }
    }
  }
}

}  // namespace
}  // namespace tarvel::proxy
