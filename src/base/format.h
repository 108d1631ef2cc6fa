// printf-style formatting with the conversions the gateway's messages use:
// %s text unchanged, %d decimal, %v default form (an error's message), %q quoted text,
// %x lower-case hex of bytes or of an integer, %% a percent sign.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tarvel {

// One argument of a message. Text is held as a view, so an Arg lives only as long as the
// call that formats it.
class Arg {
 public:
  Arg(std::string_view s) : v_(s) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(const char* s) : v_(std::string_view(s != nullptr ? s : "")) {}
  Arg(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Arg(T i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T u) : v_(static_cast<std::uint64_t>(u)) {}
  Arg(double d) : v_(d) {}
  Arg(const std::error_code& ec) : v_(ec.message()) {}
  Arg(const std::exception& e) : v_(std::string_view(e.what())) {}
  // Any error value of ours: something with a message().
  template <class E>
  requires requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  } &&(!std::same_as<E, std::error_code>)Arg(const E& e) : v_(std::string(e.message())) {
  }

  // Appends the argument as the conversion `verb` gives it.
  void AppendTo(std::string& out, char verb) const;

 private:
  std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool> v_;
};

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, {Arg(args)...});
}

// The text in double quotes, with backslash escapes for quotes, backslashes, control and
// non-printable characters and bytes that are not UTF-8.
std::string Quote(std::string_view s);

// Lower-case hex, two digits a byte; appended in one pass, for the signer's hot path.
void AppendHex(std::string& out, std::string_view bytes);
std::string Hex(std::string_view bytes);

}  // namespace tarvel
