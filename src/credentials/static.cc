/*
 * Yields a copy of the fixed value, or an anonymous one without session token when either key is
 * empty.
 */
#include "credentials/static.h"

namespace tarvel::credentials {

boost::asio::awaitable<Result<Value>> Static::RetrieveWithCredContext(const CredContext*) {
  if (value.AccessKeyID.empty() || value.SecretAccessKey.empty()) {
    Value anonymous;
    anonymous.SignerType = SignatureType::Anonymous;
    co_return anonymous;
  }
  co_return value;
}

}  // namespace tarvel::credentials
