// The documents an STS endpoint answers with: the AssumeRoleWithLDAPIdentity result, the STS
// and S3 error documents, and the expiration date inside the result.
#include <cstdint>
#include <string_view>

#include "credentials/error_response.h"
#include "credentials/sts_ldap_identity.h"
#include "base/xml_decoder.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = tarvel::credentials;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto element = tarvel::DecodeXMLElement(in);
  const auto result = c::decodeAssumeRoleWithLDAPResponse(in);
  // Every decoder reads the same first element.
  FUZZ_CHECK(element || !result);
  if (auto e = c::decodeErrorResponse(in)) {
    FUZZ_CHECK(element);
    (void)e->message();
  }
  if (auto e = c::decodeS3Error(in)) {
    FUZZ_CHECK(element);
    (void)e->message();
  }
  (void)c::parseRFC3339(in);
  return 0;
}
