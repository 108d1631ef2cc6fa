// The canonical query and path of a signed request, from whatever a client put in its URL.
// A canonical query is its own canonical form (the upstream recomputes it from the forwarded
// URL); an encoded path holds only unreserved bytes, "/" and escapes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "s3utils/utils.h"
#include "signer/request_signature_v4.h"

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool onlyEscapedPath(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~/").find(c) != std::string_view::npos) {
      continue;
    }
    if (c != '%' || i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string query = tarvel::signer::CanonicalQuery(in);
  FUZZ_CHECK(tarvel::signer::CanonicalQuery(query) == query);

  const std::string path = tarvel::s3utils::EncodePath(in);
  FUZZ_CHECK(onlyEscapedPath(path));
  FUZZ_CHECK(path.size() >= in.size());
  return 0;
}
