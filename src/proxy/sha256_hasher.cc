#include "proxy/sha256_hasher.h"

#include <mutex>
#include <vector>

namespace tarvel::proxy {
namespace {

// States in reset condition, shared by every request.
class Sha256Pool {
 public:
  std::unique_ptr<signer::Sha256> Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<signer::Sha256>();
  }

  void Put(std::unique_ptr<signer::Sha256> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<signer::Sha256>> free_;
};

Sha256Pool& pool() {
  static Sha256Pool* p = new Sha256Pool;  // never destroyed: uploads may end during exit
  return *p;
}

}  // namespace

hashWrapper::~hashWrapper() = default;

void hashWrapper::Close() {
  if (!sha256_) return;
  sha256_->Reset();
  pool().Put(std::move(sha256_));
}

void hashWrapper::Sum(std::string& b) {
  const signer::Digest d = sha256_->Sum();
  b.append(signer::asText(d));
}

std::unique_ptr<signer::Hasher> newSHA256Hasher() {
  return std::make_unique<hashWrapper>(pool().Get());
}

}  // namespace tarvel::proxy
