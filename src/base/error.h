// Errors as values: a failure carries the exact text that reaches a log or a client.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "base/format.h"

namespace tarvel {

class Error {
 public:
  Error() = default;
  // Not a constructor from text, so that a Result<std::string> takes its value implicitly.
  static Error FromText(std::string message) {
    Error e;
    e.message_ = std::move(message);
    return e;
  }
  const std::string& message() const { return message_; }

  // What kind of failure it is, where a caller must tell kinds apart; none by default.
  const boost::system::error_code& code() const { return code_; }
  Error WithCode(boost::system::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

 private:
  std::string message_;
  boost::system::error_code code_;
};

// An error whose text is formatted like a diagnostic message.
template <class... A>
Error MakeError(std::string_view format, const A&... args) {
  return Error::FromText(Sprintf(format, {Arg(args)...}));
}

template <class T>
using Result = boost::system::result<T, Error>;

// Called only when value() is taken from a failed Result: a programming error.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::logic_error(e.message());
}

}  // namespace tarvel
