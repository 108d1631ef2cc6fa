/*
 * Renders message text from a format string and typed arguments. Sprintf walks the format once and
 * hands each conversion to the next Arg, whose AppendTo chooses the rendering from the type it
 * holds and the verb. Quote and Hex do the work for %q and %x on text and can also be called
 * alone. A format that does not match its arguments still gives text, with a %! marker where they
 * disagree.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace tarvel {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Printable beyond ASCII: everything but the C1 controls, format characters, separators
// other than the space, private use and non-characters.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x1680 || r == 0x180E ||
      (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;                  // tags
  // The mask finds the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 0xF];
}

// The buffer holds any 64-bit value, at most 20 characters in decimal, so ec needs no check. A
// signed value keeps its minus sign in hex: -255 gives "-ff".
template <class T>
void appendNumber(std::string& out, T value, int base = 10) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  out.append(buf, end);
}

void appendDouble(std::string& out, double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, n] = NextCodePoint(s);
    // Only bytes from 0x80 up can be invalid, so this \x form never coincides with the one for
    // control characters. The length is 1 here, and decoding resumes at the very next byte.
    if (r == kInvalidCodePoint) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
        }
      }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

void AppendHex(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // The resize may move the buffer, so bytes must not point into out, and p is taken only
  // afterwards.
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    *p++ = kHexDigits[u >> 4];
    *p++ = kHexDigits[u & 0x0F];
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

void Arg::AppendTo(std::string& out, char verb) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The verb matters only for text and integers; %d on text leaves it unchanged.
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          if (verb == 'q') {
            out += Quote(v);
          } else if (verb == 'x') {
            out += Hex(v);
          } else {
            out += v;
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendDouble(out, v);
        } else {
          appendNumber(out, v, verb == 'x' ? 16 : 10);
        }
      },
      v_);
}

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after a missing argument: "%d of %d" with only 3 gives "3 of %!d(MISSING)".
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
      case 'q':
      case 'x':
        next->AppendTo(out, verb);
        break;
      default:
        // An unknown verb still uses up its argument, so later conversions stay aligned: %z with 5
        // gives "%!z(5)".
        out += "%!";
        out += verb;
        out += '(';
        next->AppendTo(out, 'v');
        out += ')';
    }
    ++next;
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      next->AppendTo(out, 'v');
    }
    out += ')';
  }
  return out;
}

}  // namespace tarvel
