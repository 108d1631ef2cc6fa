#include "proxy/s3_error.h"

namespace tarvel::proxy {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

std::string S3ErrorDocument(const S3Error& e) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>";
  appendEscaped(out, e.code);
  out += "</Code><Message>";
  appendEscaped(out, e.message);
  out += "</Message></Error>";
  return out;
}

}  // namespace tarvel::proxy
