#include "proxy/rewrite.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include "proxy/limit_reader.h"

namespace tarvel::proxy {
namespace {

namespace asio = boost::asio;

template <class T>
T runSync(asio::awaitable<T> a) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.run();
  return f.get();
}

// A source that counts what was taken from it, so that draining can be observed.
class CountingBody final : public http::Body {
 public:
  explicit CountingBody(std::size_t size) : size_(size) {}
  asio::awaitable<http::ReadResult> Read(std::span<char> dst) override {
    if (dst.empty()) co_return http::ReadResult{};
    const std::size_t n = std::min(dst.size(), size_ - consumed);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>('a' + (consumed + i) % 26);
    consumed += n;
    co_return http::ReadResult{n, n == 0 ? http::End() : http::error_code{}};
  }
  asio::awaitable<http::error_code> Close() override {
    closed = true;
    co_return http::error_code{};
  }
  std::size_t consumed = 0;
  bool closed = false;

 private:
  std::size_t size_;
};

struct LimitCase {
  const char* name;
  std::size_t source;
  std::int64_t n;
  bool strict;
  std::size_t wantPassed;
  bool wantTooLong;  // else the reads end with End
};

TEST(LimitReaderWithDrain, Reads) {
  const LimitCase cases[] = {
      {"longer source, lenient", 100, 60, false, 60, false},
      {"longer source, strict", 100, 60, true, 60, true},
      {"exact source, strict", 60, 60, true, 60, false},
      {"shorter source", 40, 60, true, 40, false},
      {"empty limit, strict", 100, 0, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_unique<CountingBody>(c.source);
    CountingBody* source = src.get();
    limitReaderWithDrain lr(std::move(src), c.n, c.strict);
    std::size_t passed = 0;
    http::error_code last;
    char buf[16];
    for (int i = 0; i < 100 && !last; ++i) {
      const bool before = lr.drained;
      auto r = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
      passed += r.n;
      last = r.ec;
      if (r.n > 0 && passed == static_cast<std::size_t>(c.n)) {
        // The rest is taken off in the very read that passes the last byte.
        EXPECT_FALSE(before);
        EXPECT_TRUE(lr.drained);
        if (!c.strict) {
          EXPECT_EQ(source->consumed, c.source);
          EXPECT_FALSE(r.ec);
        }
      }
    }
    EXPECT_EQ(passed, c.wantPassed);
    if (c.wantTooLong) {
      EXPECT_EQ(last, PayloadTooLong());
      EXPECT_NE(PayloadTooLong().message().find("X-Amz-Decoded-Content-Length"),
                std::string::npos);
    } else {
      EXPECT_TRUE(http::IsEnd(last)) << last.message();
      auto again = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(http::IsEnd(again.ec));
    }
    if (c.source < static_cast<std::size_t>(c.n)) {
      EXPECT_EQ(lr.N, c.n - static_cast<std::int64_t>(c.source));  // End passed on early
    }
  }
}

TEST(LimitReaderWithDrain, ZeroLimitEndsAtOnceAndCloseDrains) {
  auto src = std::make_unique<CountingBody>(10000);
  CountingBody* source = src.get();
  limitReaderWithDrain lr(std::move(src), 0);
  char buf[16];
  auto r = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(http::IsEnd(r.ec));
  EXPECT_EQ(source->consumed, 0u);
  EXPECT_FALSE(runSync(lr.Close()));
  EXPECT_EQ(source->consumed, 10000u);
  EXPECT_TRUE(source->closed);
}

TEST(Rewrite, SingleJoiningSlash) {
  const struct {
    const char *a, *b, *want;
  } cases[] = {
      {"", "", "/"},
      {"/base", "/bucket/key", "/base/bucket/key"},
      {"/base/", "/bucket/key", "/base/bucket/key"},
      {"/base", "bucket", "/base/bucket"},
      {"/base/", "bucket", "/base/bucket"},
      {"", "/bucket/key", "/bucket/key"},
      {"/base/", "", "/base/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

TEST(Rewrite, Target) {
  const struct {
    const char *endpoint, *request, *want;
  } cases[] = {
      {"http://s3.local/base", "/bucket/key", "http://s3.local/base/bucket/key"},
      {"http://s3.local/base/", "/bucket/key", "http://s3.local/base/bucket/key"},
      {"https://s3.local:9000", "/bucket/key", "https://s3.local:9000/bucket/key"},
      {"http://s3.local", "", "http://s3.local/"},
      {"http://s3.local", "/", "http://s3.local/"},
      {"http://s3.local/base?ep=1", "/b/k?versionId=2", "http://s3.local/base/b/k?ep=1&versionId=2"},
      {"http://s3.local?ep=1", "/b/k", "http://s3.local/b/k?ep=1"},
      {"http://s3.local", "/b/k?X-Amz-Signature=abc&uploadId=5",
       "http://s3.local/b/k?uploadId=5"},
      {"http://s3.local", "/b/k?X-Amz-Signature=abc", "http://s3.local/b/k"},
      {"http://s3.local", "/b/a%20b?prefix=x%2Fy", "http://s3.local/b/a%20b?prefix=x%2Fy"},
  };
  for (const auto& c : cases) {
    http::Request out;
    if (*c.request != '\0') out.url = *boost::urls::parse_origin_form(c.request);
    rewriteTarget(out, *boost::urls::parse_uri(c.endpoint));
    EXPECT_EQ(std::string(out.url.buffer()), c.want) << c.endpoint << " " << c.request;
  }
}

TEST(Rewrite, WithoutPresignParams) {
  const struct {
    const char *query, *want;
  } cases[] = {
      {"X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AK%2F20260101%2Fus-east-1%2Fs3"
       "%2Faws4_request&X-Amz-Date=20260101T000000Z&X-Amz-Expires=300"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=ab12&X-Amz-Security-Token=tok",
       ""},
      {"versionId=3&X-Amz-Signature=ab&partNumber=2&X-Amz-Date=x&uploadId=u1",
       "versionId=3&partNumber=2&uploadId=u1"},
      {"X-Amz-Foo=1&X-Amz-Dates=2&X-Amz-Signature", "X-Amz-Foo=1&X-Amz-Dates=2"},
      {"uploads&X-Amz-Expires=5", "uploads"},
      {"list-type=2&prefix=a", "list-type=2&prefix=a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutPresignParams(c.query), c.want) << c.query;
}

TEST(Rewrite, JoinQuery) {
  EXPECT_EQ(joinQuery("", ""), "");
  EXPECT_EQ(joinQuery("a=1", ""), "a=1");
  EXPECT_EQ(joinQuery("", "b=2"), "b=2");
  EXPECT_EQ(joinQuery("a=1", "b=2"), "a=1&b=2");
}

TEST(Rewrite, SSECHeadersReplaceTheClients) {
  http::Header h;
  h.Set("X-Amz-Server-Side-Encryption-Customer-Algorithm", "DES");
  h.Add("X-Amz-Server-Side-Encryption-Customer-Key", "client-key");
  h.Add("X-Amz-Server-Side-Encryption-Customer-Key", "second");
  h.Set("X-Amz-Server-Side-Encryption-Customer-Key-MD5", "client-md5");
  setSSECHeaders(h, "0123456789abcdef0123456789abcdef");

  const auto key = h.Values("X-Amz-Server-Side-Encryption-Customer-Key");
  const auto md5 = h.Values("X-Amz-Server-Side-Encryption-Customer-Key-MD5");
  ASSERT_EQ(key.size(), 1u);
  ASSERT_EQ(md5.size(), 1u);
  EXPECT_EQ(h.Get("X-Amz-Server-Side-Encryption-Customer-Algorithm"), "AES256");
  EXPECT_EQ(key[0].size(), 44u);
  EXPECT_EQ(md5[0].size(), 24u);
  EXPECT_TRUE(key[0].ends_with("="));
  EXPECT_TRUE(md5[0].ends_with("="));
  // Both computed with openssl from the same 32 bytes.
  EXPECT_EQ(key[0], "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  EXPECT_EQ(md5[0], "hRasmdxgYDKV3nvbahU1MA==");
}

TEST(Rewrite, MapECDSAMarker) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER",
       "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"},
      {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"streaming-aws4-ecdsa-p256-sha256-payload", "streaming-aws4-ecdsa-p256-sha256-payload"},
      {"STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILERX",
       "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILERX"},
      {"UNSIGNED-PAYLOAD", "UNSIGNED-PAYLOAD"},
  };
  for (const auto& c : cases) {
    http::Header h;
    h.Set("X-Amz-Content-Sha256", c.in);
    mapECDSAMarker(h);
    EXPECT_EQ(h.Get("X-Amz-Content-Sha256"), c.want) << c.in;
  }
  http::Header none;
  mapECDSAMarker(none);
  EXPECT_FALSE(none.Has("X-Amz-Content-Sha256"));
}

}  // namespace
}  // namespace tarvel::proxy
