// SHA-256 hashes for streaming signatures, from one process-wide pool of states: an upload
// borrows a state for its lifetime and Close returns it, reset.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "signer/hasher.h"
#include "signer/utils.h"

namespace tarvel::proxy {

class hashWrapper final : public signer::Hasher {
 public:
  explicit hashWrapper(std::unique_ptr<signer::Sha256> sha256) : sha256_(std::move(sha256)) {}
  ~hashWrapper() override;

  std::size_t BlockSize() const override { return signer::Sha256::kBlockSize; }
  // Resets the state and puts it back into the pool; a second Close does nothing.
  void Close() override;
  void Reset() override { sha256_->Reset(); }
  std::size_t Size() const override { return signer::Sha256::kSize; }
  void Sum(std::string& b) override;
  void Write(std::string_view p) override { sha256_->Write(p); }

  // The state held, or null after Close.
  const signer::Sha256* state() const { return sha256_.get(); }

 private:
  std::unique_ptr<signer::Sha256> sha256_;
};

// A hasher around a state taken from the pool (a new one when the pool is empty).
std::unique_ptr<signer::Hasher> newSHA256Hasher();

}  // namespace tarvel::proxy
