/*
 * Checks a body reader that passes on at most a given number of bytes and then takes the rest off
 * its source. A counting source shows how much was really consumed, which the reader's own results
 * cannot tell. The table reads through a 16-byte buffer until a code comes back, then compares the
 * bytes passed and the final code; the second test covers a limit of zero, where Close does the
 * draining.
 */
#include "proxy/limit_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarvel::proxy {
namespace {

namespace asio = boost::asio;

// Each call has an io_context of its own, so what lasts between two reads is the state of the body
// alone. run() must come before get(): with no other thread to drive the coroutine, get() would
// wait forever. An exception from the coroutine comes out of get().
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
  explicit CountingBody(std::size_t size, http::error_code atEnd = http::End())
      : size_(size), atEnd_(atEnd) {}
  asio::awaitable<http::ReadResult> Read(std::span<char> dst) override {
    // An empty buffer also gives n == 0, which would be taken for the end below.
    if (dst.empty()) co_return http::ReadResult{};
    const std::size_t n = std::min(dst.size(), size_ - consumed);
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>('a' + (consumed + i) % 26);
    consumed += n;
    // The end comes in a read of its own, never with the last bytes: 60 bytes read by 16 give 16,
    // 16, 16, 12 and then 0 with atEnd_. A reader learns that the source was exact only by reading
    // once more.
    co_return http::ReadResult{n, n == 0 ? atEnd_ : http::error_code{}};
  }
  asio::awaitable<http::error_code> Close() override {
    closed = true;
    co_return http::error_code{};
  }
  std::size_t consumed = 0;
  bool closed = false;

 private:
  std::size_t size_;
  http::error_code atEnd_;
};

// What a decoder gives when the framing breaks off after the payload's bytes.
const http::error_code kBroken = make_error_code(boost::system::errc::bad_message);

struct LimitCase {
  const char* name;
  std::size_t source;
  std::int64_t n;
  bool strict;
  std::size_t wantPassed;
  enum { kEnd, kTooLong, kBrokenSource } want;
  bool sourceBreaks = false;  // the source fails where it would end
};

TEST(LimitReaderWithDrain, Reads) {
  const LimitCase cases[] = {
      {"longer source, lenient", 100, 60, false, 60, LimitCase::kEnd},
      {"longer source, strict", 100, 60, true, 60, LimitCase::kTooLong},
      {"exact source, strict", 60, 60, true, 60, LimitCase::kEnd},
      {"shorter source", 40, 60, true, 40, LimitCase::kEnd},
      {"empty limit, strict", 100, 0, true, 0, LimitCase::kTooLong},
      {"source breaks after the payload, strict", 60, 60, true, 60, LimitCase::kBrokenSource,
       true},
      {"source breaks after the payload, lenient", 60, 60, false, 60, LimitCase::kEnd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = std::make_unique<CountingBody>(c.source, c.sourceBreaks ? kBroken : http::End());
    // Ownership moves into the reader below; this pointer is for looking at the counters while the
    // reader lives.
    CountingBody* source = src.get();
    limitReaderWithDrain lr(std::move(src), c.n, c.strict);
    std::size_t passed = 0;
    http::error_code last;
    char buf[16];
    // Any code ends the loop, the normal end included. The bound keeps a reader that never ends
    // from hanging the test; 60 bytes take four reads and the end at most one more.
    for (int i = 0; i < 100 && !last; ++i) {
      const bool before = lr.drained;
      auto r = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
      passed += r.n;
      last = r.ec;
      // With a limit of 60 this is the fourth read. Asking for r.n > 0 leaves out a later read
      // that only brings the end, when passed is still 60.
      if (r.n > 0 && passed == static_cast<std::size_t>(c.n)) {
        // The rest is taken off in the very read that passes the last byte.
        EXPECT_FALSE(before);
        EXPECT_TRUE(lr.drained);
        // A lenient reader hides what happens behind the limit, even a source that breaks there. A
        // strict one reports it, which is checked through last after the loop.
        if (!c.strict) {
          EXPECT_EQ(source->consumed, c.source);
          EXPECT_FALSE(r.ec);
        }
      }
    }
    EXPECT_EQ(passed, c.wantPassed);
    if (c.want == LimitCase::kTooLong) {
      EXPECT_EQ(last, PayloadTooLong());
      EXPECT_NE(PayloadTooLong().message().find("X-Amz-Decoded-Content-Length"),
                std::string::npos);
    } else if (c.want == LimitCase::kBrokenSource) {
      EXPECT_EQ(last, kBroken);
    } else {
      EXPECT_TRUE(http::IsEnd(last)) << last.message();
      // The end must be repeatable: another read gives no bytes and the end again.
      auto again = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
      EXPECT_EQ(again.n, 0u);
      EXPECT_TRUE(http::IsEnd(again.ec));
    }
    if (c.source < static_cast<std::size_t>(c.n)) {
      // N is what remains of the limit: 60 - 40 = 20 for the shorter source.
      EXPECT_EQ(lr.N, c.n - static_cast<std::int64_t>(c.source));  // End passed on early
    }
  }
}

TEST(LimitReaderWithDrain, ZeroLimitEndsAtOnceAndCloseDrains) {
  auto src = std::make_unique<CountingBody>(10000);
  CountingBody* source = src.get();
  // Without the third argument the reader is lenient: the table's strict row with limit 0 ends in
  // PayloadTooLong, this one in a plain end.
  limitReaderWithDrain lr(std::move(src), 0);
  char buf[16];
  auto r = runSync(lr.Read(std::span<char>(buf, sizeof buf)));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(http::IsEnd(r.ec));
  // Nothing has been drained yet, since no read passed a last byte. Close has to do it, and must
  // also close the source.
  EXPECT_EQ(source->consumed, 0u);
  EXPECT_FALSE(runSync(lr.Close()));
  EXPECT_EQ(source->consumed, 10000u);
  EXPECT_TRUE(source->closed);
}

}  // namespace
}  // namespace tarvel::proxy
