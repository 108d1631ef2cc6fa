// The one way start-up refuses: the message through the diagnostics log, the usage text when
// asked for, exit status 1.
#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"

namespace tarvel::cmd {

// The usage text that refusals print; set once the options are defined.
void setUsage(std::string usage);

[[noreturn]] void exitRefused(bool printUsage);

template <class... A>
[[noreturn]] void showError(bool printUsage, std::string_view format, const A&... args) {
  logger::Errorf(format, args...);
  exitRefused(printUsage);
}

}  // namespace tarvel::cmd
