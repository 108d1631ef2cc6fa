#include "accesslog/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace tarvel::accesslog {
namespace {

using tarvel::testing::StderrCapture;
using tarvel::testing::ThreadCount;
using tarvel::testing::WaitForThreadCount;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string line(int i) { return "{\"n\":" + std::to_string(i) + "}\n"; }

// Lines [from, to) as one text, as they should end up on disk.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += line(i);
  return out;
}

std::unique_ptr<Writer> openOrFail(const std::string& path) {
  auto w = OpenWriter(path);
  if (!w) {
    ADD_FAILURE() << w.error().message();
    return nullptr;
  }
  return std::move(*w);
}

class WriterTest : public ::testing::Test {
 protected:
  tarvel::testing::TempDir dir_{"accesslog_writer_test"};
  std::string path_ = dir_.path("access.log");
  std::string rotated_ = dir_.path("access.log.1");
};

TEST_F(WriterTest, OpenWriterNamesThePathItCannotOpen) {
  ASSERT_EQ(::mkdir(dir_.path("dir").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir_.path("missing/access.log"), "no such file or directory"},
      {dir_.path("dir"), "is a directory"},
  };
  for (const auto& c : cases) {
    const auto got = OpenWriter(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), "open access log " + c.path + ": " + c.reason);
  }
}

TEST_F(WriterTest, AppendsLinesInOrderAfterWhatTheFileHeld) {
  std::ofstream(path_) << "earlier\n";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto w = openOrFail(path_);
    ASSERT_TRUE(w);
    for (int i = 0; i < 500; ++i) w->Append(line(i));
    w->Append(std::string(kMaxPendingBytes + 1, 'x'));  // can never fit: dropped, not split
    w->Append(line(500));
    EXPECT_EQ(w->Dropped(), 1u);
  }  // the destructor writes what is queued
  EXPECT_EQ(readFile(path_), "earlier\n" + lines(0, 501));

  ::unlink(path_.c_str());
  { ASSERT_TRUE(openOrFail(path_)); }
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(0640 & ~mask));
}

TEST_F(WriterTest, ReopenAfterRenameLosesAndDoublesNoLine) {
  {
    auto w = openOrFail(path_);
    ASSERT_TRUE(w);
    for (int i = 0; i < 300; ++i) w->Append(line(i));
    ASSERT_EQ(::rename(path_.c_str(), rotated_.c_str()), 0);
    w->Reopen();
    for (int i = 300; i < 600; ++i) w->Append(line(i));
    EXPECT_EQ(w->Dropped(), 0u);
  }
  const std::string old = readFile(rotated_);
  const std::string fresh = readFile(path_);
  // Lines queued before Reopen may go to either file; every line after it goes to the new one.
  EXPECT_EQ(old + fresh, lines(0, 600));
  EXPECT_LE(old.size(), lines(0, 300).size());
}

TEST_F(WriterTest, FailedReopenKeepsWritingToTheOldFile) {
  logger::Enabled = true;
  StderrCapture log;
  {
    auto w = openOrFail(path_);
    ASSERT_TRUE(w);
    w->Append(line(0));
    ASSERT_EQ(::rename(path_.c_str(), rotated_.c_str()), 0);
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // where the new file should be
    w->Reopen();
    w->Append(line(1));
  }
  logger::Enabled = false;
  EXPECT_EQ(readFile(rotated_), lines(0, 2));
  EXPECT_EQ(log.Text(), "Failed to reopen access log (keeping the old file): open access log " +
                            path_ + ": is a directory\n");
}

TEST_F(WriterTest, SighupReopens) {
  auto w = openOrFail(path_);
  ASSERT_TRUE(w);
  auto stop = ReopenOnHangup(*w);
  ASSERT_TRUE(stop) << stop.error().message();
  w->Append(line(0));
  ASSERT_EQ(::rename(path_.c_str(), rotated_.c_str()), 0);
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);

  // The reopen creates the new file; a line appended after that goes there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(path_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::filesystem::exists(path_));
  w->Append(line(1));
  w.reset();
  (*stop)();

  const std::string fresh = readFile(path_);
  EXPECT_EQ(readFile(rotated_) + fresh, lines(0, 2));
  EXPECT_TRUE(fresh.ends_with(line(1)));
}

// A pipe nobody reads: Append drops instead of waiting, and the writer goes without hanging.
TEST_F(WriterTest, UnreadPipeDropsLinesAndDoesNotHoldUpShutdown) {
  const std::string fifo = dir_.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::size_t threads = ThreadCount();

  auto w = openOrFail(fifo);
  ASSERT_TRUE(w);
  // Far more than the pipe and the queue hold together.
  const std::string text(200, 'x');
  for (std::size_t sent = 0; sent < 8 * kMaxPendingBytes; sent += text.size()) w->Append(text);
  EXPECT_GT(w->Dropped(), 0u);
  w.reset();

  // The thread, still stuck in its write, ends once the reader goes.
  ::close(reader);
  EXPECT_TRUE(WaitForThreadCount(threads));
}

// Restores standard output however the test ends, so that gtest's own report reaches it.
class StdoutToPipe {
 public:
  StdoutToPipe() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  ~StdoutToPipe() {
    Restore();
    ::close(fds_[0]);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // What reached the pipe; only once standard output is restored, the last writer is gone.
  std::string Text() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int saved_;
  int fds_[2];
};

TEST(Writer, DashIsStandardOutputWhichStaysOpen) {
  StdoutToPipe out;
  {
    auto w = OpenWriter("-");
    ASSERT_TRUE(w);
    w.value()->Append(line(0));
    w.value()->Reopen();
    w.value()->Append(line(1));
  }
  const bool stillOpen = ::write(STDOUT_FILENO, "after\n", 6) == 6;
  out.Restore();
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(out.Text(), lines(0, 2) + "after\n");
}

}  // namespace
}  // namespace tarvel::accesslog
