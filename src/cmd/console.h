// Whole writes to standard output and standard error, unbuffered.
#pragma once

#include <string_view>

namespace tarvel::cmd {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace tarvel::cmd
