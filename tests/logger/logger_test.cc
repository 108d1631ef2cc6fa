/*
 * Checks what the logger writes to standard error when it is switched on and when it is off. Each
 * call runs under a capture of standard error, and the text is compared byte for byte, line feeds
 * included.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/stderr_capture.h"

namespace tarvel::logger {
namespace {

// Runs fn with standard error sent to a file and gives what was written.
std::string captureStderr(const std::function<void()>& fn) {
  tarvel::testing::StderrCapture capture;
  fn();
  return capture.Text();
}

class LoggerTest : public ::testing::Test {
 protected:
  // The switch is global, so it is turned off again for whichever test runs next.
  void TearDown() override { Enabled = false; }
};

TEST_F(LoggerTest, EnabledWritesOneLinePerMessage) {
  Enabled = true;
  // A line feed is added just when the message does not end in one: "" gives "\n", while "two\n\n"
  // stays as it is.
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
