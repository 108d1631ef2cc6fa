// The gateway's diagnostics: plain lines on standard error, written only when Enabled is set.
#pragma once

#include <atomic>
#include <string_view>

#include "base/format.h"

namespace tarvel::logger {

// Set once at start-up, before any background task starts; only read afterwards.
inline std::atomic<bool> Enabled{false};

// Writes the message with one line feed at its end, in one write, when Enabled is set.
void Error(std::string_view message);

// Formats whether or not Enabled is set, then hands the text to Error.
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  Error(Sprintf(format, {Arg(args)...}));
}

// Like Errorf, but formats nothing when Enabled is off.
template <class... A>
void Printf(std::string_view format, const A&... args) {
  if (Enabled.load(std::memory_order_relaxed)) Errorf(format, args...);
}

}  // namespace tarvel::logger
