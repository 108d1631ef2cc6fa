#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace tarvel::logger {
namespace {

// Runs fn with standard error sent to a file and gives what was written.
std::string captureStderr(const std::function<void()>& fn) {
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
  std::fclose(tmp);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { Enabled = false; }
};

TEST_F(LoggerTest, EnabledWritesOneLinePerMessage) {
  Enabled = true;
  const struct {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[] { Error(""); }, "\n"},
      {[] { Error("Reloaded"); }, "Reloaded\n"},
      {[] { Error("ends in a line feed\n"); }, "ends in a line feed\n"},
      {[] { Error("two\n\n"); }, "two\n\n"},
      {[] { Errorf("unable to listen on %s: %v", "[::1]:80", "denied"); },
       "unable to listen on [::1]:80: denied\n"},
      {[] { Printf("SIGHUP received - request to refresh %s", "creds"); },
       "SIGHUP received - request to refresh creds\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(captureStderr(c.call), c.want);
}

TEST_F(LoggerTest, DisabledWritesNothing) {
  Enabled = false;
  EXPECT_EQ(captureStderr([] {
              Error("");
              Error("message");
              Errorf("failed: %v", "x");
              Printf("notice %d", 1);
            }),
            "");
}

}  // namespace
}  // namespace tarvel::logger
