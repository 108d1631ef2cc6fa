#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tarvel {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path(name); }

  testing::TempDir dir_{"tarvel-file"};
};

TEST_F(ReadFileTest, RegularFilesDirectoriesAndMissingPaths) {
  std::ofstream(path("f")) << "content\n";
  ::mkdir(path("d").c_str(), 0700);
  EXPECT_EQ(ReadFile(path("f")).value(), "content\n");
  EXPECT_EQ(ReadFile(path("d")).error().message(), "read " + path("d") + ": is a directory");
  EXPECT_EQ(ReadFile(path("none")).error().message(),
            "open " + path("none") + ": no such file or directory");
}

// A named pipe must never hold the reader: a reload loop would wait on it for good.
TEST_F(ReadFileTest, NamedPipesNeverBlock) {
  ASSERT_EQ(::mkfifo(path("p").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto noWriter = ReadFile(path("p"));
  ASSERT_TRUE(noWriter.has_value()) << noWriter.error().message();
  EXPECT_EQ(*noWriter, "");

  // A writer that delivers and closes is read whole.
  std::thread writer([this] {
    const int fd = ::open(path("p").c_str(), O_WRONLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)!::write(fd, "key", 3);
    ::close(fd);
  });
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {
    if (auto r = ReadFile(path("p"))) got = *r;
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.join();
  EXPECT_EQ(got, "key");

  // A writer that stays silent is given up on.
  const int keep = ::open(path("p").c_str(), O_RDWR);
  auto silent = ReadFile(path("p"));
  ::close(keep);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "read " + path("p") + ": connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarvel
