// The provider of fixed keys.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "credentials/credentials.h"

namespace tarvel::credentials {

class Static final : public Provider {
 public:
  explicit Static(Value v) : value(std::move(v)) {}

  bool IsExpired() override { return false; }

  // The stored value; without an access key ID or a secret access key, an anonymous value
  // (all else empty). Never fails; the context is not used.
  boost::asio::awaitable<Result<Value>> RetrieveWithCredContext(const CredContext* ctx) override;

  bool Equals(const Provider& other) const override {
    const auto* o = dynamic_cast<const Static*>(&other);
    return o != nullptr && o->value == value;
  }

  Value value;
};

}  // namespace tarvel::credentials
