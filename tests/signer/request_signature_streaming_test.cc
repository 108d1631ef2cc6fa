/*
 * Runs uploads through StreamingSignV4 and StreamingUnsignedV4 and checks the aws-chunked bytes,
 * headers and lengths that come out. A test wraps a source body in a request, takes a config from
 * that request so that both hold the same trailer, and calls the signer, which puts a framing body
 * in place of the source. Reading or borrowing from that body then pulls the payload through the
 * framer chunk by chunk. The source and the test share a SourceLog, so the test can still count
 * reads, ends and closes after the source has been moved into the request. Expected signatures are
 * recomputed from the seed or the previous chunk's signature, so secret, time, region and service
 * must match on both sides.
 */
#include "signer/request_signature_streaming.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "signer/request_signature_streaming_unsigned_trailer.h"
#include "signer/request_signature_v4.h"
#include "signer_testing.h"

namespace tarvel::signer {
namespace {

using testing::ReadBody;
using testing::ScriptedBody;
using testing::SourceLog;

// Fixed, so that signatures are repeatable. The same date shows up in the credential scope
// (20130524) and in the X-Amz-Date value that the tests below expect.
const Clock::time_point kTime = testing::ParseAmzDate("20130524T000000Z");

// The header is shared, not copied, so a test can keep its pointer and change a value after
// signing, as TrailerValuesFilledLate does.
std::shared_ptr<http::Header> trailerOf(
    std::initializer_list<std::pair<const char*, const char*>> kv) {
  auto t = std::make_shared<http::Header>();
  for (const auto& [k, v] : kv) t->Add(k, v);
  return t;
}

// The period of 23 does not divide the chunk size of 65536, so chunks start on different letters:
// byte 0 is 'a', byte 65536 is 'j' (65536 % 23 = 9). A chunk that is repeated or swapped therefore
// changes the text.
std::string payloadOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Signs as "AKID" at kTime, with the request's own trailer set.
SigningConfig configFor(const http::Request& req, std::string_view region = "r",
                        std::string_view token = "") {
  // The service is left at its default, which the expected chunk signatures take to be "s3". The
  // trailer is read from the request here, so it has to be set before this call.
  return {.accessKeyID = "AKID",
          .secretAccessKey = "secret",
          .sessionToken = token,
          .region = region,
          .time = kTime,
          .trailer = req.trailer};
}

// Content length and signing headers are left unset, because the signer fills them in. A null body
// is allowed and stands for an empty payload.
http::Request newUpload(std::unique_ptr<http::Body> body,
                        std::shared_ptr<http::Header> trailer = {}) {
  http::Request req;
  req.method = "PUT";
  req.url = boost::urls::parse_uri("https://s3.example.com/bucket/key").value();
  req.body = std::move(body);
  req.trailer = std::move(trailer);
  return req;
}

// Checks the computed lengths alone, without framing anything. They matter because the signers
// announce this figure as the content length before the first byte is read.
TEST(StreamLength, WorkedFigures) {
  const auto t20x8 = trailerOf({{"x-amz-checksum-crc32c", "12345678"}});  // 21 characters
  const auto t20 = trailerOf({{"x-amz-checksum-crc32", "12345678"}});
  // A trailer whose value is still empty adds no line of its own, but the bytes that close a
  // trailer section are counted all the same.
  const auto unfilled = trailerOf({{"x-amz-checksum-crc32", ""}});
  struct Case {
    std::int64_t d;
    const http::Header* trailer;
    std::int64_t signedLen, unsignedLen;
  };
  // A signed data chunk costs its hex size, 17 for ";chunk-signature=", 64 for the signature and 4
  // for two line ends, and the final chunk costs 86. One byte gives 1 + 85 + 1 + 86 = 173; 65537
  // bytes give 65626 + 87 + 86 = 65799. Unsigned chunks drop the 81 signature characters, so one
  // byte gives 6 + 5 = 11. The crc32 trailer adds a line of 20 + 1 + 8 + 1 = 30, plus 92 for the
  // trailer signature or 2 when unsigned. Zero and negative payloads give 0, even with a trailer.
  const Case cases[] = {
      {1, nullptr, 173, 11},
      {65535, nullptr, 65710, 65535 + 4 + 4 + 5},
      {65536, nullptr, 65712, 65550},
      {65537, nullptr, 65799, 65556},
      {66560, nullptr, 66824, 65545 + 1031 + 5},
      {1, t20.get(), 295, 43},
      {1, t20x8.get(), 296, 44},
      {1, unfilled.get(), 173 + 92, 11 + 2},
      {0, t20.get(), 0, 0},
      {-3, nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignedStreamLength(c.d, kChunkSize, c.trailer), c.signedLen) << c.d;
    EXPECT_EQ(UnsignedStreamLength(c.d, kChunkSize, c.trailer), c.unsignedLen) << c.d;
  }
}

TEST(StreamingSignV4, EmptyPayloadWithoutBody) {
  http::Request req = newUpload(nullptr);
  StreamingSignV4(req, configFor(req, "us-east-1"), 0, testing::NewHasher());
  EXPECT_EQ(req.contentLength, 0);
  EXPECT_EQ(req.header.Get("X-Amz-Decoded-Content-Length"), "0");
  EXPECT_EQ(req.header.Get("X-Amz-Content-Sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD");
  const std::string_view auth = req.header.Get("Authorization");
  // The seed signature from the Authorization header is what the first chunk signature is chained
  // to. With an empty payload that first chunk is also the final one.
  const std::string seed(auth.substr(auth.find("Signature=") + 10));
  auto [body, ec] = ReadBody(*req.body);
  EXPECT_FALSE(ec);
  EXPECT_EQ(body,
            "0;chunk-signature=" +
                testing::ChunkSignatureOf("secret", kTime, "us-east-1", "s3", seed, kEmptySHA256) +
                "\r\n\r\n");
  EXPECT_EQ(body.size(), 86u);
  EXPECT_EQ(auth.find(", "), std::string_view::npos);  // no blank after the commas
}

// The framed body does not depend on how the HTTP layer reads it or how the source delivers.
TEST(StreamingSignV4, FramingIndependentOfReadSizes) {
  const std::string payload = payloadOf(150000);
  std::string first;
  // The sizes lie below, near and above the chunk size on both sides, so chunk borders fall in the
  // middle of reads and of source pieces. All twelve combinations must give the bytes of the first
  // one.
  for (const std::size_t dst :
       {std::size_t{1}, std::size_t{100}, std::size_t{65800}, std::size_t{1 << 20}}) {
    for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}, std::size_t{1 << 20}}) {
      auto log = std::make_shared<SourceLog>();
      http::Request req =
          newUpload(std::make_unique<ScriptedBody>(payload, log, piece, piece == 7));
      StreamingSignV4(req, configFor(req, "us-east-1", "tok"), 150000, testing::NewHasher());
      auto [body, ec] = ReadBody(*req.body, dst);
      EXPECT_FALSE(ec) << dst << " " << piece;
      EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
      if (first.empty()) first = body;
      EXPECT_EQ(body, first) << dst << " " << piece;
    }
  }
  // 150000 bytes make two full chunks of 0x10000 and a rest of 18928, which is 0x49f0.
  EXPECT_TRUE(first.starts_with("10000;chunk-signature="));
  EXPECT_NE(first.find("\r\n10000;chunk-signature="), std::string::npos);
  EXPECT_NE(first.find("\r\n49f0;chunk-signature="), std::string::npos);  // 150000 - 2 * 65536
}

// Takes the body to its end or first error by borrowing its parts; with `readEvery`, every so
// many loans a small Read comes between them, as a writer may mix the two.
std::pair<std::string, http::error_code> lendAll(http::Body& body, int readEvery = 0) {
  std::string out;
  for (int i = 1;; ++i) {
    // Counting from 1 makes the first step a loan, so with readEvery 2 loans and reads alternate.
    // The 100-byte buffer is smaller than a chunk, so a read can stop inside one and the next loan
    // has to go on from there.
    if (readEvery > 0 && i % readEvery == 0) {
      char buf[100];
      auto r = testing::Run(body.Read(buf));
      out.append(buf, r.n);
      if (r.ec) return {out, http::IsEnd(r.ec) ? http::error_code{} : r.ec};
      continue;
    }
    auto lent = testing::Run(body.Lend());
    // A body that cannot lend gives no value at all, which is reported as an error so that it is
    // not mistaken for an empty body.
    if (!lent) return {out, boost::asio::error::operation_not_supported};
    EXPECT_LE(lent->count, http::Lent::kMaxParts);
    for (std::size_t k = 0; k < lent->count; ++k) {
      EXPECT_FALSE(lent->parts[k].empty());
      // The bytes are copied before the next call on the body and before the error is looked at,
      // since a loan may carry parts and an end together.
      out.append(lent->parts[k].data(), lent->parts[k].size());
    }
    if (lent->ec) return {out, http::IsEnd(lent->ec) ? http::error_code{} : lent->ec};
  }
}

// Borrowing the framed parts gives the very bytes reading does, in both framings, with and
// without a trailer, also when reads come between the loans; failures come the same way.
TEST(ChunkFramer, LentPartsAreTheFramedBytes) {
  struct Case {
    std::size_t payload;
    std::int64_t declared;
    bool isSigned;
    bool withTrailer;
    http::error_code want;
  };
  const Case cases[] = {
      {0, 0, true, false, {}},
      {150000, 150000, true, false, {}},
      {150000, 150000, true, true, {}},
      {65536, 65536, false, false, {}},
      {70000, 70000, false, true, {}},
      {65536, 65537, true, false, ContentLengthMismatch()},
      {65536, 65537, false, false, ContentLengthMismatch()},
  };
  // Builds a new body for each use, because reading one consumes it. Only the body is returned;
  // the request it was signed in is gone by then, so the framer cannot depend on it.
  auto frame = [](const Case& c) {
    auto trailer = c.withTrailer ? trailerOf({{"X-Amz-Checksum-Crc32", "AAAAAA=="}}) : nullptr;
    http::Request req = newUpload(
        std::make_unique<ScriptedBody>(payloadOf(c.payload), std::make_shared<SourceLog>(), 7000),
        trailer);
    if (c.isSigned) {
      StreamingSignV4(req, configFor(req), c.declared, testing::NewHasher());
    } else {
      StreamingUnsignedV4(req, configFor(req), c.declared);
    }
    return std::move(req.body);
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.payload) + (c.isSigned ? " signed" : " unsigned") +
                             (c.withTrailer ? " trailer" : "");
    // Plain reading sets the expected bytes. For the short sources these are the bytes handed out
    // up to the first error, and borrowing must stop at the same place.
    auto [read, readEc] = ReadBody(*frame(c), 1000);
    EXPECT_EQ(readEc, c.want) << what;
    for (const int readEvery : {0, 2}) {
      auto body = frame(c);
      auto [lent, lentEc] = lendAll(*body, readEvery);
      EXPECT_EQ(lentEc, c.want) << what;
      EXPECT_EQ(lent, read) << what;
      // Nothing after the end; a closed body lends nothing.
      if (!c.want) {
        // Asking again after the end must report the end again. This is checked only where no
        // error is expected.
        EXPECT_TRUE(http::IsEnd(testing::Run(body->Lend())->ec)) << what;
      }
      testing::Run(body->Close());
      EXPECT_EQ(testing::Run(body->Lend())->ec, boost::asio::error::bad_descriptor) << what;
    }
  }
  // The source's failure comes out of a loan unchanged.
  http::Request req = newUpload(std::make_unique<ScriptedBody>(
      payloadOf(100), std::make_shared<SourceLog>(), 1 << 20, false, 40));
  StreamingSignV4(req, configFor(req), 100, testing::NewHasher());
  auto lent = testing::Run(req.body->Lend());
  ASSERT_TRUE(lent);
  // The signature stands before the data it covers, so a signed chunk cannot be handed out until
  // all its bytes are in. The source fails before that, and the loan carries the error without
  // parts.
  EXPECT_EQ(lent->count, 0u);
  EXPECT_EQ(lent->ec, boost::asio::error::connection_reset);
}

// The last data chunk is cut as soon as its bytes are there, before the source's end.
TEST(Streaming, LastChunkCutWithoutWaitingForTheEnd) {
  for (const bool isSigned : {true, false}) {
    auto log = std::make_shared<SourceLog>();
    http::Request req = newUpload(std::make_unique<ScriptedBody>(payloadOf(65537), log));
    if (isSigned) {
      StreamingSignV4(req, configFor(req), 65537, testing::NewHasher());
    } else {
      StreamingUnsignedV4(req, configFor(req), 65537);
    }
    EXPECT_EQ(req.contentLength, isSigned ? 65799 : 65556);
    std::string got;
    std::string buf(1 << 20, '\0');
    // The buffer is larger than a whole chunk, and two reads are enough for the two data chunks,
    // 65536 bytes and 1 byte. A third would be needed for the final chunk.
    for (int i = 0; i < 2; ++i) {
      auto r = testing::Run(req.body->Read(buf));
      ASSERT_FALSE(r.ec);
      got.append(buf.data(), r.n);
    }
    // The declared length tells the framer that the payload is complete, so it need not ask the
    // source again. If it did, the last byte would be held back for as long as the source delays
    // its end.
    EXPECT_EQ(log->endsGiven, 0);
    // The unsigned text ends in "1\r\nj\r\n". In the signed framing a signature stands between the
    // size and the data, so only the data and its line end are compared.
    EXPECT_TRUE(got.ends_with(std::string(isSigned ? "" : "1\r\n") +
                              payloadOf(65537).substr(65536) + "\r\n"));
  }
}

TEST(Streaming, SourceBodyOneByteShort) {
  for (const bool isSigned : {true, false}) {
    auto log = std::make_shared<SourceLog>();
    http::Request req = newUpload(std::make_unique<ScriptedBody>(payloadOf(65536), log));
    if (isSigned) {
      StreamingSignV4(req, configFor(req), 65537, testing::NewHasher());
    } else {
      StreamingUnsignedV4(req, configFor(req), 65537);
    }
    // The cast relies on both signers installing a ChunkFramer as the body; ErrorText, with the
    // two lengths in it, is reached through that type.
    auto& reader = static_cast<ChunkFramer&>(*req.body);
    auto [body, ec] = ReadBody(reader, 100);
    EXPECT_EQ(ec, ContentLengthMismatch());
    EXPECT_EQ(reader.ErrorText(), "http: ContentLength=65537 with Body length 65536");
    // What was framed before the error is still handed out, then the end.
    auto [rest, after] = ReadBody(reader, 100);
    EXPECT_FALSE(after);
    body += rest;
    EXPECT_TRUE(body.starts_with(isSigned ? "10000;chunk-signature=" : "10000\r\n"));
    // 5 + 85 + 65536 = 65626 signed and 5 + 4 + 65536 = 65545 unsigned. Leaving out the final
    // chunk keeps the receiver from taking a short upload for a complete one.
    EXPECT_EQ(body.size(), isSigned ? 65626u : 65545u);  // the first chunk, no final chunk
  }
}

TEST(Streaming, ExtraBytesAndNegativeLength) {
  // With 3 the source holds one byte more than declared; -1 can match no source. Signing itself
  // goes through and writes the length as given, and the mismatch appears only when the body is
  // read.
  for (const std::int64_t d : {std::int64_t{3}, std::int64_t{-1}}) {
    http::Request req = newUpload(std::make_unique<http::StringBody>("four"));
    StreamingSignV4(req, configFor(req), d, testing::NewHasher());
    EXPECT_EQ(req.header.Get("X-Amz-Decoded-Content-Length"), std::to_string(d));
    auto [body, ec] = ReadBody(*req.body);
    EXPECT_EQ(ec, ContentLengthMismatch()) << d;
  }
}

TEST(Streaming, SourceErrorPassesThrough) {
  auto log = std::make_shared<SourceLog>();
  http::Request req =
      newUpload(std::make_unique<ScriptedBody>(payloadOf(100), log, 1 << 20, false, 40));
  StreamingSignV4(req, configFor(req), 100, testing::NewHasher());
  std::string buf(1000, '\0');
  auto r = testing::Run(req.body->Read(buf));
  // The bytes that did arrive belong to an incomplete chunk and are not handed out.
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.ec, boost::asio::error::connection_reset);
}

TEST(Streaming, EmptyDestinationReadsNothing) {
  for (const bool isSigned : {true, false}) {
    auto log = std::make_shared<SourceLog>();
    http::Request req = newUpload(std::make_unique<ScriptedBody>("abc", log));
    if (isSigned) {
      StreamingSignV4(req, configFor(req), 3, testing::NewHasher());
    } else {
      StreamingUnsignedV4(req, configFor(req), 3);
    }
    // An empty destination gives zero bytes with neither an error nor the end, and must not touch
    // the source, which still has its data.
    auto r = testing::Run(req.body->Read(std::span<char>()));
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(log->reads, 0);
  }
}

TEST(StreamingSignV4, CloseTwice) {
  auto log = std::make_shared<SourceLog>();
  auto closes = std::make_shared<int>();
  http::Request req = newUpload(std::make_unique<ScriptedBody>("abc", log));
  StreamingSignV4(req, configFor(req), 3, testing::NewHasher(closes));
  EXPECT_FALSE(testing::Run(req.body->Close()));
  EXPECT_FALSE(testing::Run(req.body->Close()));
  // The hasher is released once, while each Close is passed on to the source, so a source under
  // this framer has to accept being closed again.
  EXPECT_EQ(*closes, 1);
  EXPECT_EQ(log->closes, 2);
  std::string buf(10, '\0');
  EXPECT_TRUE(testing::Run(req.body->Read(buf)).ec);  // the hasher is gone
}

TEST(StreamingSignV4, TrailerWithoutValues) {
  auto trailer = trailerOf({{"X-Amz-Checksum-Crc32", ""}, {"X-Amz-Meta-Late", ""}});
  http::Request req = newUpload(std::make_unique<http::StringBody>("x"), trailer);
  StreamingSignV4(req, configFor(req), 1, testing::NewHasher());
  EXPECT_EQ(req.header.Get("X-Amz-Content-Sha256"), "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER");
  // Trailer names are announced in lower case even though their values are still empty.
  EXPECT_EQ(req.header.Values("X-Amz-Trailer"),
            (std::vector<std::string_view>{"x-amz-checksum-crc32", "x-amz-meta-late"}));
  EXPECT_EQ(req.transferEncoding, std::vector<std::string>{"aws-chunked"});
  // The trailer now travels inside the framed body, so it is taken off the request. The config
  // argument was built from it before the signer ran.
  EXPECT_EQ(req.trailer, nullptr);
  EXPECT_EQ(req.contentLength, 173 + 92);
  auto [body, ec] = ReadBody(*req.body);
  EXPECT_FALSE(ec);
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
  // The offset of 18 is the length of "0;chunk-signature=", and the signature after it is 64 hex
  // characters. The trailer signature is chained to this final chunk signature.
  const auto final = body.find("0;chunk-signature=");
  const std::string finalSig = body.substr(final + 18, 64);
  // Trailers without values leave no lines, so the trailer signature covers the hash of empty
  // text.
  EXPECT_EQ(body.substr(final + 18 + 64),
            "\r\n\r\nx-amz-trailer-signature:" +
                testing::ChunkSignatureOf("secret", kTime, "r", "s3", finalSig, kEmptySHA256,
                                          /*trailer=*/true) +
                "\r\n\r\n");
}

// Values filled in while the body is read (same lengths) are the ones written and signed.
TEST(StreamingSignV4, TrailerValuesFilledLate) {
  // The placeholder has the eight characters of the later value. The content length is fixed at
  // signing, so a value of another length would make the body disagree with it.
  auto trailer = trailerOf({{"X-Amz-Checksum-Crc32", "????????"}});
  http::Request req = newUpload(std::make_unique<http::StringBody>("abc"), trailer);
  StreamingSignV4(req, configFor(req), 3, testing::NewHasher());
  // The framer has to read the shared header when it reaches the end of the payload, not copy the
  // values at signing, for this change to reach the wire.
  trailer->Set("X-Amz-Checksum-Crc32", "NSRBwg==");
  auto [body, ec] = ReadBody(*req.body);
  EXPECT_FALSE(ec);
  EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
  EXPECT_NE(body.find("\r\nx-amz-checksum-crc32:NSRBwg==\n\r\nx-amz-trailer-signature:"),
            std::string::npos);
}

TEST(StreamingSignV4, ExpressSignsWithItsOwnService) {
  const std::string services[2] = {"s3", "s3express"};
  std::string bodies[2], auths[2];
  for (int i = 0; i < 2; ++i) {
    // 70000 bytes make two data chunks, so three chunk signatures are compared, the final one
    // included.
    http::Request req = newUpload(std::make_unique<http::StringBody>(payloadOf(70000)));
    SigningConfig cfg = configFor(req);
    cfg.service = services[i];
    StreamingSignV4(req, cfg, 70000, testing::NewHasher());
    auths[i] = req.header.Get("Authorization");
    bodies[i] = ReadBody(*req.body).first;
    EXPECT_EQ(auths[i].substr(0, auths[i].find(',')),
              "AWS4-HMAC-SHA256 Credential=AKID/20130524/r/" + services[i] + "/aws4_request");
  }
  for (std::size_t at = 0; (at = bodies[0].find("chunk-signature=", at)) != std::string::npos;
       ++at) {
    // 80 characters are the 16 of "chunk-signature=" and the 64 of the signature. The service name
    // has the same effect on size in neither body, as it is not part of the framing, so one offset
    // serves for both.
    EXPECT_NE(bodies[0].substr(at, 80), bodies[1].substr(at, 80));
  }
}

// The seed signature covers the length that is sent, whatever Content-Length the client gave.
TEST(StreamingSignV4, ContentLengthHeaderIsTheFramedLength) {
  for (const std::int64_t d : {std::int64_t{10}, std::int64_t{0}}) {
    http::Request req = newUpload(std::make_unique<http::StringBody>(std::string(d, 'A')));
    req.header.Set("Content-Length", "999");
    req.header.Set("X-Amz-Decoded-Content-Length", "999");
    StreamingSignV4(req, configFor(req, "r", "tok"), d, testing::NewHasher());
    const std::string_view auth = req.header.Get("Authorization");
    if (d > 0) {
      // Ten bytes are framed as 1 + 85 + 10 = 96, and the final chunk adds 86.
      EXPECT_EQ(req.header.Get("Content-Length"), "182");
      EXPECT_EQ(req.contentLength, 182);
      EXPECT_NE(auth.find("SignedHeaders=content-length;"), std::string_view::npos);
    } else {
      EXPECT_FALSE(req.header.Has("Content-Length"));  // sent chunked, without one
      EXPECT_EQ(auth.find("SignedHeaders=content-length;"), std::string_view::npos);
    }
    EXPECT_EQ(req.header.Get("X-Amz-Decoded-Content-Length"), std::to_string(d));
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), "tok");
  }
}

TEST(StreamingUnsignedV4, WireFormat) {
  struct Case {
    std::string payload;
    std::shared_ptr<http::Header> trailer;
    std::string want;
  };
  const std::string name20 = "x-amz-checksum-crc32";
  // A trailer line ends in a bare "\n", and the section closes with two "\r\n". Without a value
  // the line is left out but both line ends stay, two bytes more than with no trailer at all.
  const Case cases[] = {
      {"x", trailerOf({{"X-Amz-Checksum-Crc32", "AAAAAA=="}}),
       "1\r\nx\r\n0\r\n" + name20 + ":AAAAAA==\n\r\n\r\n"},
      {"x", trailerOf({{"X-Amz-Checksum-Crc32", ""}}), "1\r\nx\r\n0\r\n\r\n\r\n"},
      {"xyz", nullptr, "3\r\nxyz\r\n0\r\n\r\n"},
      {"", nullptr, "0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    http::Request req = newUpload(std::make_unique<http::StringBody>(c.payload), c.trailer);
    req.header.Set("x-amz-s3session-token", "express");
    StreamingUnsignedV4(req, configFor(req, "r", "tok"),
                        static_cast<std::int64_t>(c.payload.size()));
    EXPECT_EQ(req.transferEncoding, std::vector<std::string>{"aws-chunked"});
    EXPECT_FALSE(req.header.Has("X-Amz-Security-Token"));
    EXPECT_EQ(req.header.Get("X-Amz-Date"), "20130524T000000Z");
    auto [body, ec] = ReadBody(*req.body);
    EXPECT_FALSE(ec);
    EXPECT_EQ(body, c.want);
    // An empty payload still has a body of "0\r\n\r\n", yet its computed length is 0, so the two
    // are compared only when there is data.
    if (!c.payload.empty()) {
      EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
    }
  }
}

TEST(StreamingUnsignedV4, CloseTwiceClosesTheSourceTwice) {
  auto log = std::make_shared<SourceLog>();
  http::Request req = newUpload(std::make_unique<ScriptedBody>("abc", log));
  StreamingUnsignedV4(req, configFor(req), 3);
  EXPECT_FALSE(testing::Run(req.body->Close()));
  EXPECT_FALSE(testing::Run(req.body->Close()));
  // Without a hasher to release, a repeated Close still reaches the source each time, as in the
  // signed framing.
  EXPECT_EQ(log->closes, 2);
}

}  // namespace
}  // namespace tarvel::signer
