/*
 * Feeds aws-chunked bodies to ChunkedDecoder and checks the payload, the trailer values and the
 * error for each kind of broken framing. FragmentBody supplies the framed bytes in chosen
 * fragments, and DecodeAll pulls the decoded ones through destinations of chosen sizes, so
 * boundaries can fall anywhere on both sides. Well-formed input comes from FrameAwsChunked,
 * malformed input is put together by hand. The last tests cover the helpers that read the payload
 * marker and the announced trailer names.
 */
#include "signer/chunked_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/error.hpp>

#include "http/loopback.h"
#include "signer/aws_chunked_frames.h"

namespace tarvel::signer {
namespace {

using http::error_code;
using http::ReadResult;
using testing::FrameAwsChunked;
using testing::Framing;
using testing::TrailerStyle;

// Hands out its bytes in fragments of the given sizes in turn, the end beside the last bytes;
// fails with `failure` once `failAt` bytes are out.
class FragmentBody : public http::Body {
 public:
  // The fragments list must not be empty, as Read takes the index modulo its size; a size of 0
  // would give a read without progress.
  FragmentBody(std::string data, std::vector<std::size_t> fragments)
      : data_(std::move(data)), fragments_(std::move(fragments)) {}

  // The default never triggers. A test that lowers it sets failure as well, or reads would return
  // no bytes and no error.
  std::size_t failAt = std::string::npos;
  error_code failure;
  // Counts reads with room for data only; an empty destination returns before the increment.
  int reads = 0;
  int closes = 0;

  boost::asio::awaitable<ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return ReadResult{};
    ++reads;
    if (pos_ >= failAt) co_return ReadResult{0, failure};
    // Clipping to failAt lets exactly that many bytes out, and the next read reports the failure.
    // With fragments of 4000 and failAt 12464, a reader with enough room gets 4000 three times,
    // then 464.
    std::size_t n = std::min(
        {dst.size(), fragments_[next_++ % fragments_.size()], data_.size() - pos_, failAt - pos_});
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    // The end comes in the same result as the last bytes, so the decoder must use the bytes before
    // acting on the end. Empty data gives 0 bytes and the end at once.
    co_return ReadResult{n, pos_ == data_.size() ? http::End() : error_code{}};
  }
  boost::asio::awaitable<error_code> Close() override {
    ++closes;
    co_return error_code{};
  }

 private:
  std::string data_;
  std::vector<std::size_t> fragments_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

// An empty ec means that the body reached its end; DecodeAll does not store the end itself as an
// error.
struct Decoded {
  std::string data;
  error_code ec;
};

// Reads to the end or the first error, through destinations of the given sizes in turn.
boost::asio::awaitable<Decoded> DecodeAll(http::Body& body, std::vector<std::size_t> sizes) {
  Decoded out;
  std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
  // Counts reads that gave neither bytes nor a code, over the whole run and not just in a row.
  // Beyond 1000 the run throws, so a stuck decoder fails the test instead of looping forever.
  int idle = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t size = sizes[i % sizes.size()];
    auto [n, ec] = co_await body.Read(std::span<char>(buf.data(), size));
    // The buffer is as large as the largest destination, so a write past a smaller one could go
    // unnoticed without this check on the reported count.
    if (n > size) throw std::logic_error("read past the destination");
    out.data.append(buf.data(), n);
    if (http::IsEnd(ec)) co_return out;
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    if (n == 0 && ++idle > 1000) throw std::logic_error("no progress");
  }
}

// Seeded with the size, so a given size yields the same bytes on each run and a failure can be
// repeated.
std::string RandomPayload(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// These have the lengths of a padded base64 CRC32C and SHA-256, 8 and 44. They go with every
// payload size in the round trip, so the decoder passes them on without comparing them to the
// data.
const std::string kCrc32c = "sOO8/Q==";
const std::string kSha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

class ChunkedDecoderTest : public ::testing::Test {
 protected:
  // Decodes a complete framed body in one call. A null trailer is allowed and means that nobody
  // wants the values. The decoder is a local, which is enough because run() returns only after
  // DecodeAll has finished with it.
  Decoded Decode(std::string framed, AwsChunkedMode mode, std::vector<std::string> names,
                 std::shared_ptr<http::Header> trailer, std::vector<std::size_t> fragments,
                 std::vector<std::size_t> dsts) {
    auto source = std::make_unique<FragmentBody>(std::move(framed), std::move(fragments));
    ChunkedDecoder decoder(std::move(source), mode, std::move(names), std::move(trailer));
    return rt_.run(DecodeAll(decoder, std::move(dsts)));
  }

  http::testing::Runtime rt_;
};

struct RoundTripCase {
  const char* name;
  AwsChunkedMode mode;
  Framing framing;
};

TEST_F(ChunkedDecoderTest, RoundTripKeepsEveryByteAndHandsOutTheTrailer) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"x-amz-checksum-crc32c", kCrc32c}, {"x-amz-checksum-sha256", kSha256}};
  // chunkSize is left at its default here, and the loop below sets it. With varyLength the 64 only
  // switches signatures on; their lengths are then 144, 142 and 140 in turn.
  auto framing = [&](std::size_t signatureHex, bool varyLength, bool trailer,
                     TrailerStyle style = TrailerStyle::kClient) {
    Framing f;
    f.signatureHex = signatureHex;
    f.varyLength = varyLength;
    f.trailer = trailer;
    if (trailer) f.fields = fields;
    f.style = style;
    return f;
  };
  const RoundTripCase framings[] = {
      {"hmac", AwsChunkedMode::kSigned, framing(64, false, false)},
      {"ecdsa", AwsChunkedMode::kSigned, framing(64, true, false)},
      {"hmac trailer", AwsChunkedMode::kSignedTrailer, framing(64, false, true)},
      {"ecdsa trailer", AwsChunkedMode::kSignedTrailer, framing(64, true, true)},
      {"hmac trailer, own framing", AwsChunkedMode::kSignedTrailer,
       framing(64, false, true, TrailerStyle::kGateway)},
      {"unsigned trailer", AwsChunkedMode::kUnsignedTrailer, framing(0, false, true)},
      {"unsigned trailer, own framing", AwsChunkedMode::kUnsignedTrailer,
       framing(0, false, true, TrailerStyle::kGateway)},
  };
  // Sizes on and beside the chunk limits. With 64 KiB chunks, 65535 is one short chunk, 65536 one
  // full chunk, and 65537 a full chunk plus one of a single byte. The last size gives 48 full
  // chunks and one of 5 bytes, and 0 leaves nothing but the final chunk.
  const std::size_t sizes[] = {0, 1, 8191, 65535, 65536, 65537, (3 << 20) + 5};
  // Odd fragments split headers, CRLFs and data anywhere; large reads use the direct path.
  const std::vector<std::size_t> oddFragments = {1, 5, 8195, 131072, 2, 70000, 3};
  const std::vector<std::size_t> manyDestinations = {1, 7, 4096, 65536, 65537, 3, 100000};

  for (std::size_t size : sizes) {
    const std::string payload = RandomPayload(size);
    for (std::size_t chunk : {std::size_t{8} << 10, std::size_t{64} << 10}) {
      for (const auto& c : framings) {
        SCOPED_TRACE(Format("%s, %d bytes in chunks of %d", c.name, size, chunk));
        Framing f = c.framing;
        f.chunkSize = chunk;
        const std::string framed = FrameAwsChunked(payload, f);
        // The names must agree with the fields sent, since a field that was not announced and an
        // announced one that is absent are both errors.
        const std::vector<std::string> names =
            f.trailer ? std::vector<std::string>{"x-amz-checksum-crc32c", "x-amz-checksum-sha256"}
                      : std::vector<std::string>{};

        // Placeholders of the announced lengths stand until the body delivers the values.
        auto trailer = std::make_shared<http::Header>();
        trailer->Set("x-amz-checksum-crc32c", std::string(8, 'A'));
        trailer->Set("x-amz-checksum-sha256", std::string(44, 'A'));
        Decoded d = Decode(framed, c.mode, names, trailer, oddFragments, manyDestinations);
        ASSERT_FALSE(d.ec) << d.ec.message();
        ASSERT_EQ(d.data.size(), payload.size());
        // Compared inside ASSERT_TRUE so that a failure does not print megabytes of random bytes.
        ASSERT_TRUE(d.data == payload);
        if (f.trailer) {
          EXPECT_EQ(trailer->Get("X-Amz-Checksum-Crc32c"), kCrc32c);
          EXPECT_EQ(trailer->Get("X-Amz-Checksum-Sha256"), kSha256);
          // Two fields, not four: the delivered values replaced the placeholders and were not
          // added beside them.
          EXPECT_EQ(trailer->Fields().size(), 2u);
        }

        // The opposite extreme: the source offers everything at once, destinations hold 1 MiB, and
        // there is no header to receive the trailer.
        d = Decode(framed, c.mode, names, nullptr, {framed.size()}, {1 << 20});
        ASSERT_FALSE(d.ec) << d.ec.message();
        ASSERT_TRUE(d.data == payload);
      }
    }
  }
}

struct BadCase {
  const char* name;
  AwsChunkedMode mode;
  std::string body;
  ChunkedErrc want;
};

TEST_F(ChunkedDecoderTest, MalformedFramingIsRefused) {
  using M = AwsChunkedMode;
  using E = ChunkedErrc;
  const std::string sig = testing::FakeSignature(64, 1);
  // The size is taken as text, so cases can pass things that are no number, such as "5g" or an
  // empty string.
  auto hdr = [&](std::string size) { return size + ";chunk-signature=" + sig + "\r\n"; };
  const std::string hello = hdr("5") + "hello\r\n";
  // Ends after its own header line, without the CRLF that closes the body. The cases append that,
  // a trailer or something wrong.
  const std::string last = hdr("0");
  const std::string crc = "x-amz-checksum-crc32:AAAAAA==\r\n";
  const std::string trailerSig = "x-amz-trailer-signature:" + sig + "\r\n";

  // Some limits the table pins: "1000001" is hex for 16777217, one byte above 16 MiB.
  // "100000000000000005" is 2^68 + 5, which would wrap to 5 in 64 bits and pass as a small chunk,
  // so it must be refused as too large. Signatures of 63 and 146 digits fall outside the accepted
  // lengths. After a separating CRLF in the trailer only the signature line may follow, and after
  // that line only the closing CRLF; a field in either place gets its own error.
  const BadCase cases[] = {
      // chunk headers
      {"non-hex size", M::kSigned, hdr("5g") + "hello\r\n" + last + "\r\n", E::kBadChunkSize},
      {"empty size", M::kSigned, hdr("") + last + "\r\n", E::kBadChunkSize},
      {"blank before size", M::kSigned, hdr(" 5") + "hello\r\n", E::kBadChunkSize},
      {"size above 16 MiB", M::kSigned, hdr("1000001"), E::kChunkTooLarge},
      {"size beyond 64 bits", M::kSigned, hdr("100000000000000005"), E::kChunkTooLarge},
      {"overlong header", M::kSigned, "5;chunk-signature=" + std::string(5000, 'a') + "\r\n",
       E::kLineTooLong},
      {"endless header", M::kSigned, std::string(100000, '0'), E::kLineTooLong},
      {"no signature", M::kSigned, "5\r\nhello\r\n" + last + "\r\n", E::kBadChunkSignature},
      {"short signature", M::kSigned, "5;chunk-signature=" + sig.substr(1) + "\r\nhello\r\n",
       E::kBadChunkSignature},
      {"long signature", M::kSigned, "5;chunk-signature=" + std::string(146, 'a') + "\r\nhello\r\n",
       E::kBadChunkSignature},
      {"non-hex signature", M::kSigned, "5;chunk-signature=" + sig.substr(1) + "g\r\nhello\r\n",
       E::kBadChunkSignature},
      {"other extension", M::kSigned, "5;foo=bar\r\nhello\r\n", E::kBadChunkSignature},
      {"signature on unsigned chunks", M::kUnsignedTrailer, hello, E::kBadChunkSignature},
      {"header ended by LF", M::kSigned, "5;chunk-signature=" + sig + "\nhello\r\n",
       E::kMissingCrlf},
      // data
      {"data longer than its size", M::kSigned, hdr("5") + "hello!\r\n" + last + "\r\n",
       E::kMissingCrlf},
      {"data ended by LF", M::kSigned, hdr("5") + "hello\n" + last + "\r\n", E::kMissingCrlf},
      {"final chunk not ended", M::kSigned, hello + last + "x\r\n", E::kMissingCrlf},
      {"trailer without trailer marker", M::kSigned, hello + last + crc + "\r\n", E::kMissingCrlf},
      // truncation
      {"empty body", M::kSigned, "", E::kTruncated},
      {"inside a header", M::kSigned, "5;chunk-sig", E::kTruncated},
      {"inside data", M::kSigned, hdr("5") + "hel", E::kTruncated},
      {"before CRLF after data", M::kSigned, hdr("5") + "hello", E::kTruncated},
      {"before the final chunk", M::kSigned, hello, E::kTruncated},
      {"before the final CRLF", M::kSigned, hello + last, E::kTruncated},
      {"half the final CRLF", M::kSigned, hello + last + "\r", E::kTruncated},
      {"inside the trailer", M::kSignedTrailer, hello + last + crc, E::kTruncated},
      {"before the trailer end", M::kSignedTrailer, hello + last + crc + trailerSig, E::kTruncated},
      {"unsigned, before the trailer", M::kUnsignedTrailer, "5\r\nhello\r\n0\r\n", E::kTruncated},
      // bytes after the end
      {"after the final CRLF", M::kSigned, hello + last + "\r\nx", E::kTrailingBytes},
      {"CRLF after the final CRLF", M::kSigned, hello + last + "\r\n\r\n", E::kTrailingBytes},
      {"after the trailer", M::kSignedTrailer, hello + last + crc + trailerSig + "\r\nx",
       E::kTrailingBytes},
      {"field after the trailer signature", M::kSignedTrailer,
       hello + last + trailerSig + crc + "\r\n", E::kTrailingBytes},
      {"after the unsigned trailer", M::kUnsignedTrailer, "5\r\nhello\r\n0\r\n" + crc + "\r\nx",
       E::kTrailingBytes},
      {"third CRLF after the unsigned trailer", M::kUnsignedTrailer,
       "5\r\nhello\r\n0\r\n" + crc + "\r\n\r\n\r\n", E::kTrailingBytes},
      // trailer fields
      {"field without colon", M::kSignedTrailer, hello + last + "x-amz-checksum-crc32\r\n",
       E::kBadTrailerLine},
      {"field name with a blank", M::kSignedTrailer, hello + last + "x amz:AAAAAA==\r\n",
       E::kBadTrailerLine},
      {"field after the separator", M::kSignedTrailer,
       hello + last + "\r\n" + crc + trailerSig + "\r\n", E::kBadTrailerLine},
      {"unannounced field", M::kSignedTrailer,
       hello + last + crc + "x-amz-checksum-sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n",
       E::kUnannouncedTrailer},
      {"field twice", M::kSignedTrailer, hello + last + crc + crc, E::kDuplicateTrailer},
      {"announced field not sent", M::kSignedTrailer, hello + last + trailerSig + "\r\n",
       E::kMissingTrailer},
      {"unsigned, announced field not sent", M::kUnsignedTrailer, "5\r\nhello\r\n0\r\n\r\n",
       E::kMissingTrailer},
      {"checksum of the wrong length", M::kSignedTrailer,
       hello + last + "x-amz-checksum-crc32:AAAAAA=\r\n", E::kBadTrailerValue},
      // trailer signature
      {"no trailer signature", M::kSignedTrailer, hello + last + crc + "\r\n\r\n",
       E::kBadTrailerSignature},
      {"short trailer signature", M::kSignedTrailer,
       hello + last + crc + "x-amz-trailer-signature:abc\r\n\r\n", E::kBadTrailerSignature},
      {"trailer signature when unsigned", M::kUnsignedTrailer,
       "5\r\nhello\r\n0\r\n" + crc + trailerSig + "\r\n", E::kBadTrailerSignature},
  };
  for (const auto& c : cases) {
    // Single bytes split every header and CRLF across reads, while the other size offers the whole
    // body at once. The error must not depend on how the bytes arrive.
    for (std::size_t fragment : {std::size_t{1}, c.body.size() + 1}) {
      SCOPED_TRACE(Format("%s, fragments of %d", c.name, fragment));
      // Only crc32 is announced, which makes the sha1 field unannounced and a trailer without
      // crc32 incomplete. The destination of 3 bytes splits "hello" into two reads.
      Decoded d = Decode(c.body, c.mode, {"x-amz-checksum-crc32"}, nullptr, {fragment}, {3, 65536});
      EXPECT_EQ(d.ec, make_error_code(c.want)) << d.ec.message();
      EXPECT_TRUE(d.ec.message().starts_with("aws-chunked: ")) << d.ec.message();
      // Nothing but payload gets out before the error.
      EXPECT_TRUE(std::string_view("hello").starts_with(d.data)) << Quote(d.data);
    }
  }
}

TEST_F(ChunkedDecoderTest, ChunksFlowBeforeTheSourceEndsAndSourceErrorsPassUnchanged) {
  const std::string payload = RandomPayload(3 * 8192);
  Framing f;
  f.chunkSize = 8192;
  const std::string framed = FrameAwsChunked(payload, f);
  auto source = std::make_unique<FragmentBody>(framed, std::vector<std::size_t>{4000});
  // A framed chunk takes 87 bytes of header, 8192 of data and a CRLF, 8281 in all; with the final
  // chunk the body has 24929 bytes. Half of that, 12464, lies 4096 bytes into the data of the
  // second chunk.
  source->failAt = framed.size() / 2;
  source->failure = boost::asio::error::connection_reset;
  ChunkedDecoder decoder(std::move(source), AwsChunkedMode::kSigned, {}, nullptr);

  Decoded d = rt_.run(DecodeAll(decoder, {65536}));
  EXPECT_EQ(d.ec, boost::asio::error::connection_reset);
  // More than the first chunk must have come out, so data is passed on before its own chunk is
  // complete.
  EXPECT_GT(d.data.size(), 8192u);
  EXPECT_TRUE(std::string_view(payload).starts_with(d.data));
  // The error stays.
  char b[16];
  EXPECT_EQ(rt_.run(decoder.Read(b)).ec, boost::asio::error::connection_reset);
}

TEST_F(ChunkedDecoderTest, EmptyReadCloseAndCloseTwice) {
  auto source =
      std::make_unique<FragmentBody>(FrameAwsChunked("hello", {}), std::vector<std::size_t>{100});
  // The decoder owns the source after the move; this pointer is good as long as the decoder lives.
  FragmentBody* src = source.get();
  ChunkedDecoder decoder(std::move(source), AwsChunkedMode::kSigned, {}, nullptr);

  ReadResult r = rt_.run(decoder.Read(std::span<char>()));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.ec);
  // An empty destination is answered without touching the source, and without an error that could
  // be taken for the end.
  EXPECT_EQ(src->reads, 0);

  EXPECT_FALSE(rt_.run(decoder.Close()));
  EXPECT_FALSE(rt_.run(decoder.Close()));
  // The second Close succeeds too but does not reach the source again.
  EXPECT_EQ(src->closes, 1);
  char b[16];
  // A read after Close fails and does not report the end, so a closed body cannot pass for a
  // complete one.
  EXPECT_EQ(rt_.run(decoder.Read(b)).ec, boost::asio::error::bad_descriptor);
}

// HMAC and ECDSA markers share a mode, since the decoder checks only the form of signatures. The
// match is case-sensitive, and "UNSIGNED-PAYLOAD" gives no mode because such a body is not framed
// in chunks.
TEST(AwsChunkedModeOf, Markers) {
  const std::pair<const char*, std::optional<AwsChunkedMode>> cases[] = {
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", AwsChunkedMode::kSigned},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", AwsChunkedMode::kSignedTrailer},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", AwsChunkedMode::kSigned},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER", AwsChunkedMode::kSignedTrailer},
      {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", AwsChunkedMode::kUnsignedTrailer},
      {"UNSIGNED-PAYLOAD", std::nullopt},
      {"streaming-aws4-hmac-sha256-payload", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [marker, want] : cases) EXPECT_EQ(AwsChunkedModeOf(marker), want) << marker;
}

// Names from repeated headers form one list in order, trimmed and in lowercase, with blank entries
// skipped. The lowercase form is what makes "a, A" a duplicate; a blank or a colon within a name
// is refused as well.
TEST(AnnouncedTrailerNames, ListsAndRefusals) {
  http::Header h;
  h.Add("X-Amz-Trailer", "X-Amz-Checksum-CRC32C, ,x-amz-meta-a");
  h.Add("x-amz-trailer", " x-amz-checksum-sha256 ");
  auto names = AnnouncedTrailerNames(h);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"x-amz-checksum-crc32c", "x-amz-meta-a",
                                              "x-amz-checksum-sha256"}));
  // No header gives an empty list, which is distinct from the nullopt of a refused one.
  EXPECT_TRUE(AnnouncedTrailerNames(http::Header{})->empty());

  for (const char* bad : {"a, A", "x-amz-checksum-crc32 x-amz-checksum-sha1", "a:b"}) {
    http::Header b;
    b.Set("X-Amz-Trailer", bad);
    EXPECT_FALSE(AnnouncedTrailerNames(b).has_value()) << bad;
  }
}

TEST(TrailerValueLength, PaddedBase64OfEachDigest) {
  // Integer division rounds up to whole groups of three bytes: 4 bytes give 6 / 3 * 4 = 8
  // characters, and 32 give 34 / 3 * 4 = 44.
  auto base64 = [](std::size_t bytes) { return (bytes + 2) / 3 * 4; };
  // Names match in either case but only in full: "x-amz-checksum-crc" has no known length.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"x-amz-checksum-crc32", base64(4)},     {"X-Amz-Checksum-Crc32c", base64(4)},
      {"x-amz-checksum-crc64nvme", base64(8)}, {"x-amz-checksum-sha1", base64(20)},
      {"x-amz-checksum-sha256", base64(32)},   {"x-amz-meta-a", std::nullopt},
      {"x-amz-checksum-crc", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(TrailerValueLength(name), want) << name;
}

}  // namespace
}  // namespace tarvel::signer
