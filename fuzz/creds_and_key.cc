// The secrets an operator hands the gateway: the credentials file, read as YAML and as JSON,
// each section it yields built into its credentials, and the SSE-C key given in base64.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "creds/decode.h"
#include "fuzz/support.h"
#include "base/base64.h"
#include "ssec/key.h"

namespace {

void build(const tarvel::Result<tarvel::creds::credsFile>& file) {
  if (!file) return;
  if (file->Static) (void)file->Static->Creds();
  if (file->LDAP) (void)file->LDAP->Creds();
}

std::string encodeBase64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  build(tarvel::creds::decodeYAML(in));
  build(tarvel::creds::decodeJSON(in));

  const auto bytes = tarvel::DecodeBase64(in);
  if (bytes) {
    FUZZ_CHECK(bytes->size() <= in.size() / 4 * 3);
    const auto again = tarvel::DecodeBase64(encodeBase64(*bytes));
    FUZZ_CHECK(again && *again == *bytes);
  }
  // A key is exactly 32 bytes.
  const auto key = tarvel::ssec::NewKeyFromEncodedLiteral(in);
  FUZZ_CHECK(key.has_value() == (bytes && bytes->size() == 32));
  if (key) FUZZ_CHECK((*key)->Load()->size() == 32);
  return 0;
}
