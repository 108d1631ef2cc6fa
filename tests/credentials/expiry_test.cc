/*
 * Pins down the instant at which an expiry turns from valid to expired. A test sets the clock,
 * calls SetExpiration with an expiration and a window, then moves the clock around the expected
 * instant. The window is taken off the expiration, and a negative one stands for 20% of the
 * remaining lifetime.
 */
#include <gtest/gtest.h>

#include <limits>

#include "credentials/credentials.h"

namespace tarvel::credentials {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Time t0 = Time(1'700'000'000s);
const Time minTime = Time(nanoseconds::min());
const Time maxTime = Time(nanoseconds::max());
// 20% of the largest count of nanoseconds, as double arithmetic rounds it.
constexpr nanoseconds clampedWindow(1'844'674'407'370'955'264);

// An expiry whose clock the test sets.
struct FakeExpiry {
  FakeExpiry() {
    e.CurrentTime = [this] { return now; };
  }
  // The clock lambda holds this, so a copy would go on reading the time of the original.
  FakeExpiry(const FakeExpiry&) = delete;
  Time now = t0;
  Expiry e;
};

// The default window is cut to whole nanoseconds towards zero: 20% of 1001ns is 200.2, so 200 are
// taken off and 801 remain. For a past expiration the lifetime is negative, and the window moves
// the instant forward, from t0 - 1h to t0 - 48min.
TEST(Expiry, WindowAndStrictInstant) {
  const struct {
    std::string name;
    Time now, expiration;
    nanoseconds window;
    Time expiresAt;  // last instant still valid
  } cases[] = {
      {"default window, one hour", t0, t0 + 1h, -1ns, t0 + 48min},
      {"any negative window is the default", t0, t0 + 1h, -5min, t0 + 48min},
      {"default window, odd lifetime", t0, t0 + 1001ns, -1ns, t0 + 801ns},
      {"zero window", t0, t0 + 1h, 0ns, t0 + 1h},
      {"given window", t0, t0 + 1h, 10min, t0 + 50min},
      {"default window, odd lifetime past", t0, t0 - 1001ns, -1ns, t0 - 801ns},
      {"expiration in the past", t0, t0 - 1h, -1ns, t0 - 48min},
      {"lifetime beyond the count, clamped", minTime + 1h, maxTime, -1ns, maxTime - clampedWindow},
      {"past beyond the count, clamped", maxTime - 1h, minTime, -1ns, minTime + clampedWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExpiry f;
    f.now = c.now;
    f.e.SetExpiration(c.expiration, c.window);
    f.now = c.expiresAt;
    EXPECT_FALSE(f.e.IsExpired());
    // One nanosecond later is enough, as the comparison is strict.
    f.now = c.expiresAt + 1ns;
    EXPECT_TRUE(f.e.IsExpired());
    f.now = c.expiresAt - 1ns;
    EXPECT_FALSE(f.e.IsExpired());
  }
}

TEST(Expiry, ZeroTimeIsExpiredAtOnce) {
  FakeExpiry never;
  EXPECT_TRUE(never.e.IsExpired());

  FakeExpiry zero;
  zero.e.SetExpiration(Time{}, -1ns);
  EXPECT_TRUE(zero.e.IsExpired());
}

TEST(Expiry, SystemClockWhenNoneIsSet) {
  const Time now = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  Expiry ahead;
  ahead.SetExpiration(now + 1h, -1ns);
  EXPECT_FALSE(ahead.IsExpired());
  // The test set no clock, yet one is in place by now.
  EXPECT_TRUE(ahead.CurrentTime);

  Expiry past;
  past.SetExpiration(now - 1s, 0ns);
  EXPECT_TRUE(past.IsExpired());
}

}  // namespace
}  // namespace tarvel::credentials
