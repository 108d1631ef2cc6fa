/*
 * Checks how SSE-C keys are decoded, loaded, stored and reloaded. Plain tests call the
 * constructors and storeKey directly, while the KeyTest fixture works on a real key file in its
 * own temporary directory. Reload tests replace that file, trigger a reload by a direct call, a
 * signal or the ticker, and then compare both the bytes from Load and the exact log text. Standard
 * error serves as the event to wait on, so a capture has to be in place before the key whose loop
 * writes to it is made.
 */
#include "ssec/key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace tarvel::ssec {
namespace {

using namespace std::chrono_literals;
using tarvel::testing::StderrCapture;
using tarvel::testing::ThreadCount;
using tarvel::testing::WaitForThreadCount;

// Printable, so that a key leaking into a message as text would be seen.
const std::string kKey1 = "0123456789abcdef0123456789ABCDEF";
// Fixed literals, so a fault in hashKey cannot hide by showing up on both sides of a comparison.
const std::string kKey1MD5 = "5797ae480b1038ed2c2011c44df11ae3";
// 32 bytes are ten groups of three and two left over, so this has 44 characters and ends in one
// "=".
const std::string kKey1Base64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY=";
const std::string kKey2 = "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
const std::string kKey2MD5 = "c84a105b7d3d345bd246042480a5e53f";

// The loop logs this before the outcome of the reload, so tests expect it directly in front of the
// outcome's text.
const std::string kSighup = "SIGHUP received - request to refresh SSE-C key\n";
const std::string kSizeError = "invalid key size, must be 32 bytes";

class KeyTest : public ::testing::Test {
 protected:
  // The tests compare exact log text, so logging must be on before a key is loaded.
  void SetUp() override { logger::Enabled = true; }
  void TearDown() override { logger::Enabled = false; }

  void write(const std::string& content) {
    // Replaced by rename, as an editor or a secret store would, so a reader never sees a
    // half-written file unless the test means it to.
    const std::string tmp = path_ + ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
    // before the rename. The temporary name lies in the same directory, so the rename stays within
    // one file system and swaps the file in one step.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::rename(tmp.c_str(), path_.c_str()), 0);
  }

  void remove() { ASSERT_EQ(::unlink(path_.c_str()), 0); }

  // Goes to the whole process. A key with a running loop must exist first, because the default
  // action of SIGHUP would end the test program.
  void sighup() { ASSERT_EQ(::kill(::getpid(), SIGHUP), 0); }

  std::string reloaded(const std::string& md5) const {
    return "Reloaded SSE-C key from file \"" + path_ + "\" (MD5 " + md5 + ")\n";
  }
  // The reason is in lower case, unlike the text strerror gives, and the match is exact.
  std::string failedRead() const {
    return "Failed to reload SSE-C key (keeping existing): open " + path_ +
           ": no such file or directory\n";
  }
  // Unlike failedRead, this covers a file that was read but whose content was refused, and the
  // message does not name the path.
  static std::string failedSize() {
    return "Failed to update SSE-C key (keeping existing): " + kSizeError + "\n";
  }

  // No key may reach a log, in any form but its MD5.
  static void expectNoKeyIn(const std::string& log) {
    for (const auto& key : {kKey1, kKey2}) {
      EXPECT_EQ(log.find(key), std::string::npos) << log;
      EXPECT_EQ(log.find(Hex(key)), std::string::npos) << log;
    }
    // The first 40 characters encode the first 30 bytes of the key. Leaving off the tail means the
    // match does not depend on padding or on what follows the key.
    EXPECT_EQ(log.find(kKey1Base64.substr(0, 40)), std::string::npos) << log;
  }

  // Must be declared before path_, whose initializer uses it. Each test gets a new fixture and so
  // starts with an empty directory.
  tarvel::testing::TempDir dir_{"ssec_key_test"};
  std::string path_ = dir_.path("key");
};

// Line breaks inside or after the text are skipped, but spaces are refused with their offset. The
// 31, 32 and 33 byte inputs each encode to 44 characters, so the encoded length cannot tell them
// apart and the decoded size has to be checked.
TEST(NewKeyFromEncodedLiteral, TakesExactly32BytesOfPaddedBase64) {
  const struct {
    std::string in;
    std::string want;  // the key, or the error's text
  } cases[] = {
      {kKey1Base64, kKey1},
      {kKey1Base64.substr(0, 20) + "\r\n" + kKey1Base64.substr(20) + "\n", kKey1},
      {kKey1Base64.substr(0, 43), "invalid base64 at input byte 43"},  // "=" missing
      {" " + kKey1Base64, "invalid base64 at input byte 0"},
      {kKey1Base64 + " ", "invalid base64 at input byte 44"},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERQ==", kSizeError},  // 31 bytes
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUZH", kSizeError},  // 33 bytes
      {"", kSizeError},
  };
  for (const auto& c : cases) {
    const auto got = NewKeyFromEncodedLiteral(c.in);
    // Folds success and failure into one string, so a case that wrongly succeeds shows up as a
    // mismatch against the expected error text.
    EXPECT_EQ(got ? *got.value()->Load() : got.error().message(), c.want) << Quote(c.in);
  }
}

TEST(NewSSEKey, RefusesAnyLengthBut32) {
  for (const std::size_t size : {0, 1, 16, 31, 33, 64}) {
    const auto got = NewSSEKey(std::string(size, 'k'));
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().message(), kSizeError);
  }
  const auto got = NewSSEKey(kKey1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got.value()->Load(), kKey1);
}

// storeKey yields true when the bytes changed, false when they were the same, and an error for a
// wrong size, in which case the held key stays.
TEST(Key, StoreKeyReplacesWholeAndReportsChange) {
  Key key;
  EXPECT_EQ(*key.Load(), "");  // never filled

  EXPECT_EQ(key.storeKey(kKey1).value(), true);
  const auto held = key.Load();
  EXPECT_EQ(key.storeKey(kKey1).value(), false);

  // 33 bytes: a trailing line feed is not trimmed away but makes the key invalid.
  const auto tooLong = key.storeKey(kKey2 + "\n");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), kSizeError);
  EXPECT_EQ(*key.Load(), kKey1);

  EXPECT_EQ(key.storeKey(kKey2).value(), true);
  EXPECT_EQ(*key.Load(), kKey2);
  EXPECT_EQ(*held, kKey1);  // a reader keeps the bytes it took

  std::string oneByteOff = kKey2;
  // Turns the final "4" into "5". A comparison that stopped short of the last byte would report no
  // change.
  oneByteOff.back() ^= 1;
  EXPECT_EQ(key.storeKey(oneByteOff).value(), true);
}

TEST(HashKey, IsLowerCaseHexMD5) {
  EXPECT_EQ(hashKey(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hashKey(kKey1), kKey1MD5);
  EXPECT_EQ(hashKey(kKey2), kKey2MD5);
}

TEST_F(KeyTest, NewKeyFromFileRefusesWhatIsNotAKey) {
  const struct {
    std::string name;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"missing", [] {}, "open " + path_ + ": no such file or directory"},
      {"directory", [this] { ::mkdir(path_.c_str(), 0700); }, "read " + path_ + ": is a directory"},
      {"line feed after the key", [this] { write(kKey1 + "\n"); }, kSizeError},
      {"white space before the key", [this] { write(" " + kKey1); }, kSizeError},
      {"half written", [this] { write(kKey1.substr(0, 16)); }, kSizeError},
      {"empty", [this] { write(""); }, kSizeError},
  };
  // Clears what the previous case left. The directory case in particular would make the rename in
  // write fail, since a file cannot replace a directory.
  for (const auto& c : cases) {
    std::filesystem::remove_all(path_);
    c.prepare();
    // A failed load is reported through the returned error alone, so nothing may be logged here.
    StderrCapture log;
    const auto got = NewKeyFromFile(path_, 0s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(log.Text(), "") << c.name;
  }
}

TEST_F(KeyTest, NewKeyFromFileLogsFingerprintOnly) {
  write(kKey1);
  StderrCapture log;
  auto key = NewKeyFromFile(path_, 0s);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key.value()->Load(), kKey1);
  key.value()->StopReloading();
  EXPECT_EQ(log.Text(), "Loaded SSE-C key from file \"" + path_ + "\" (MD5 " + kKey1MD5 + ")\n");
  expectNoKeyIn(log.Text());
}

// Calls reload directly on a key made from bytes, so no signal or ticker takes part. The steps
// build on each other: a failure is logged again each time, unchanged bytes log nothing, and the
// expected key moves on only at "new key".
TEST_F(KeyTest, ReloadKeepsKeyUntilFileHoldsANewOne) {
  write(kKey1);
  auto key = NewSSEKey(kKey1).value();
  const struct {
    std::string name;
    std::function<void()> change;
    std::string wantLog;
    std::string wantKey;
  } steps[] = {
      {"vanished", [this] { remove(); }, failedRead(), kKey1},
      {"still missing", [] {}, failedRead(), kKey1},
      {"grew a line feed", [this] { write(kKey2 + "\n"); }, failedSize(), kKey1},
      {"half written", [this] { write(kKey2.substr(0, 16)); }, failedSize(), kKey1},
      {"same bytes again", [this] { write(kKey1); }, "", kKey1},
      {"new key", [this] { write(kKey2); }, reloaded(kKey2MD5), kKey2},
      {"unchanged", [] {}, "", kKey2},
  };
  for (const auto& s : steps) {
    s.change();
    StderrCapture log;
    key->reload(path_);
    EXPECT_EQ(log.Text(), s.wantLog) << s.name;
    EXPECT_EQ(*key->Load(), s.wantKey) << s.name;
    expectNoKeyIn(log.Text());
  }
}

TEST_F(KeyTest, SighupReloadsWithoutInterval) {
  write(kKey1);
  StderrCapture log;
  auto key = NewKeyFromFile(path_, 0s).value();
  const struct {
    std::string name;
    std::function<void()> change;
    std::string wantLog;  // after the SIGHUP line
    std::string wantKey;
  } steps[] = {
      {"new key", [this] { write(kKey2); }, reloaded(kKey2MD5), kKey2},
      {"vanished", [this] { remove(); }, failedRead(), kKey2},
      {"grew a line feed", [this] { write(kKey2 + "\n"); }, failedSize(), kKey2},
      {"appears again", [this] { write(kKey1); }, reloaded(kKey1MD5), kKey1},
  };
  for (const auto& s : steps) {
    // Keeps the pointer rather than a copy of the bytes, so the comparison below also notices a
    // reload that stored equal bytes.
    const auto before = key->Load();
    const std::size_t from = log.Text().size();
    s.change();
    // With no ticker the change stays unseen until the signal. An absence has no event to
    // await, so this is a short look; any reload, even of the same bytes, installs a new key.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(key->Load(), before) << s.name;
    EXPECT_EQ(log.Text().size(), from) << s.name;
    sighup();
    const std::string want = kSighup + s.wantLog;
    // WaitFor returns the whole capture, hence the cut at `from`. Comparing for equality, not just
    // presence, also catches extra lines. After a timeout the text is incomplete and the check
    // fails with it shown.
    EXPECT_EQ(log.WaitFor(from, want).substr(from), want) << s.name;
    EXPECT_EQ(*key->Load(), s.wantKey) << s.name;
  }

  // Same bytes: the reload finishes before StopReloading returns, and must log nothing more.
  write(kKey1);
  const std::size_t from = log.Text().size();
  sighup();
  // Makes sure the signal has been picked up before the stop, which could otherwise come first and
  // leave no line to check.
  log.WaitFor(from, kSighup);
  key->StopReloading();
  EXPECT_EQ(log.Text().substr(from), kSighup);
  expectNoKeyIn(log.Text());
}

TEST_F(KeyTest, TickerReloadsEveryInterval) {
  write(kKey1);
  StderrCapture log;
  auto key = NewKeyFromFile(path_, 50ms).value();

  write(kKey2);
  std::string text = log.WaitFor(0, reloaded(kKey2MD5));
  ASSERT_NE(text.find(reloaded(kKey2MD5)), std::string::npos) << text;
  EXPECT_EQ(*key->Load(), kKey2);

  // Each tick tries again while the file is gone.
  std::size_t from = text.size();
  remove();
  // Two failures back to back show that at least two ticks ran and that the missing file did not
  // end the loop.
  text = log.WaitFor(from, failedRead() + failedRead());
  ASSERT_NE(text.find(failedRead() + failedRead(), from), std::string::npos) << text;
  EXPECT_EQ(*key->Load(), kKey2);

  from = text.size();
  write(kKey1);
  text = log.WaitFor(from, reloaded(kKey1MD5));
  ASSERT_NE(text.find(reloaded(kKey1MD5), from), std::string::npos) << text;
  EXPECT_EQ(*key->Load(), kKey1);
  // The reloads came from the ticker and not the signal path, and, as write swaps whole files, no
  // tick may have met a key of the wrong size.
  EXPECT_EQ(text.find("SIGHUP"), std::string::npos);
  EXPECT_EQ(text.find("Failed to update"), std::string::npos);

  // Once stopped, nothing reloads any more: the loop's thread has ended.
  const std::size_t threads = ThreadCount();
  key->StopReloading();
  ASSERT_TRUE(WaitForThreadCount(threads - 1));
  from = log.Text().size();
  write(kKey2);
  EXPECT_EQ(log.Text().substr(from), "");
  EXPECT_EQ(*key->Load(), kKey1);
  expectNoKeyIn(log.Text());
}

TEST_F(KeyTest, EveryIntervalTakesSighupAndStopsPromptly) {
  using std::chrono::nanoseconds;
  // Zero and negative intervals must mean no ticker, and an hour is too long to come due here, so
  // the reload has to come from the signal. The largest value would overflow if it were added to
  // the current time.
  for (const nanoseconds interval :
       {nanoseconds(0), nanoseconds(-1s), nanoseconds(1h), nanoseconds::max()}) {
    write(kKey1);
    StderrCapture log;
    auto key = NewKeyFromFile(path_, interval).value();
    write(kKey2);
    const std::size_t from = log.Text().size();
    sighup();
    const std::string want = kSighup + reloaded(kKey2MD5);
    EXPECT_EQ(log.WaitFor(from, want).substr(from), want) << interval.count();

    // The stop wakes the loop, which ends, rather than being left behind after the wait.
    const std::size_t threads = ThreadCount();
    key->StopReloading();
    EXPECT_TRUE(WaitForThreadCount(threads - 1)) << interval.count();
    key->StopReloading();  // a second stop does nothing
  }
}

TEST_F(KeyTest, ReadersSeeWholeKeysWhileReloading) {
  write(kKey1);
  StderrCapture log;
  auto key = NewKeyFromFile(path_, 1ms).value();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Holds one snapshot for both comparisons, so a reload between them cannot be mistaken for
        // a mixed key.
        const auto k = key->Load();
        if (*k != kKey1 && *k != kKey2) ++torn;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::size_t from = log.Text().size();
    // Even rounds write kKey2 and odd ones kKey1. As the file starts with kKey1, each round is a
    // real change and logs a line. Waiting for that line keeps the next write from replacing a key
    // not yet loaded.
    write(i % 2 ? kKey1 : kKey2);
    const std::string want = reloaded(i % 2 ? kKey1MD5 : kKey2MD5);
    ASSERT_NE(log.WaitFor(from, want).find(want, from), std::string::npos) << i;
  }
  stop = true;
  // Joins the readers, so `torn` is final when checked. The flag has to be set first, or the join
  // would never return.
  readers.clear();
  key->StopReloading();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tarvel::ssec
