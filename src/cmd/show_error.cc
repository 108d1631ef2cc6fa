/*
 * Keeps one process-wide usage text and ends the process with status 1, writing that text first
 * when asked.
 */
#include "cmd/show_error.h"

#include <cstdlib>

#include "cmd/console.h"

namespace tarvel::cmd {
namespace {

std::string& usageText() {
  static std::string text;
  return text;
}

}  // namespace

void setUsage(std::string usage) { usageText() = std::move(usage); }

void exitRefused(bool printUsage) {
  if (printUsage) writeStderr(usageText());
  std::exit(1);
}

}  // namespace tarvel::cmd
