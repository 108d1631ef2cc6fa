/*
 * Caches one provider's credentials and renews them on demand. GetWithContext takes the async
 * lock, asks the provider when no value was fetched yet or the last one expired, and stores the
 * answer as a shared immutable value. TryGetCached reads that same value without suspending and
 * leaves renewals to GetWithContext. Expiry does the clock arithmetic for providers, and a
 * mutex-guarded default context stands in when a caller passes none.
 */
#include "credentials/credentials.h"

#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "credentials/static.h"
#include "metrics/events.h"

namespace tarvel::credentials {

namespace {

std::mutex defaultMu;
std::shared_ptr<const CredContext>& defaultContext() {
  static std::shared_ptr<const CredContext> ctx = std::make_shared<const CredContext>();
  return ctx;
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Overflow goes the way of the true result: a - b > max when b < 0, < min when b > 0.
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::shared_ptr<const CredContext> DefaultCredContext() {
  std::lock_guard lock(defaultMu);
  return defaultContext();
}

void SetDefaultCredContext(CredContext ctx) {
  // Built before locking, so the allocation stays outside the mutex. Readers that already took the
  // former context keep it alive through their own pointer.
  auto next = std::make_shared<const CredContext>(std::move(ctx));
  std::lock_guard lock(defaultMu);
  defaultContext() = std::move(next);
}

boost::asio::awaitable<Result<Value>> Provider::Retrieve() {
  co_return co_await RetrieveWithCredContext(nullptr);
}

Time Expiry::now() {
  // Filling the empty clock also marks the expiry as used: LDAPIdentity::Equals takes a clock that
  // is still empty to mean an untouched expiry.
  if (!CurrentTime) {
    CurrentTime = [] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
    };
  }
  return CurrentTime();
}

void Expiry::SetExpiration(Time expiration, std::chrono::nanoseconds window) {
  const Time current = now();
  if (window < std::chrono::nanoseconds::zero()) {
    const std::int64_t left =
        saturatingSub(expiration.time_since_epoch().count(), current.time_since_epoch().count());
    // With 1000 s left the window is 200 s, so the value counts as expired 800 s from now. For an
    // expiration 100 s in the past the window is -20 s and the instant lies 80 s in the past,
    // which is still expired.
    window = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(left) * 0.2));
  }
  expiration_ = Time(std::chrono::nanoseconds(
      saturatingSub(expiration.time_since_epoch().count(), window.count())));
}

bool Expiry::IsExpired() { return expiration_ < now(); }

Credentials::Credentials(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

// The flag is tested first, so the provider is not asked about its expiry before the first
// successful fetch.
bool Credentials::isExpired() { return forceRefresh_ || provider_->IsExpired(); }

boost::asio::awaitable<bool> Credentials::IsExpired() {
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  co_return isExpired();
}

boost::asio::awaitable<Result<Value>> Credentials::GetWithContext(const CredContext* ctx) {
  co_await mu_.Lock();
  AsyncLockGuard guard(mu_);
  if (isExpired()) {
    // Taken only when needed: the common path touches no shared state but the cache's own.
    std::shared_ptr<const CredContext> fallback;
    if (ctx == nullptr) {
      fallback = DefaultCredContext();
      ctx = fallback.get();
    }
    auto got = co_await provider_->RetrieveWithCredContext(ctx);
    metrics::CountCredentialRenewal(got.has_value());
    // A failure is not remembered: the next caller to get the lock finds the value still due and
    // asks the provider again.
    if (!got) co_return got.error();
    if (got->Expiration != Time{}) metrics::SetCredentialsExpiry(got->Expiration);
    creds_ = std::make_shared<const Value>(std::move(*got));
    forceRefresh_ = false;
  }
  co_return *creds_;
}

std::shared_ptr<const Value> Credentials::TryGetCached() {
  // The pointer stays valid when a renewal follows at once, because a renewal installs a new
  // object and does not alter the old one.
  std::shared_ptr<const Value> out;
  mu_.IfUnlocked([&] {
    if (!isExpired()) out = creds_;
  });
  return out;
}

boost::asio::awaitable<Result<Value>> GetWithContext(const std::shared_ptr<Credentials>& c,
                                                     const CredContext* ctx) {
  if (!c) co_return Value{};
  co_return co_await c->GetWithContext(ctx);
}

std::shared_ptr<Credentials> New(std::unique_ptr<Provider> provider) {
  return std::make_shared<Credentials>(std::move(provider));
}

std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey,
                                       std::string sessionToken, SignatureType signerType) {
  return New(std::make_unique<Static>(Value{
      .AccessKeyID = std::move(accessKeyID),
      .SecretAccessKey = std::move(secretAccessKey),
      .SessionToken = std::move(sessionToken),
      .SignerType = signerType,
  }));
}

std::shared_ptr<Credentials> NewStaticV4(std::string accessKeyID, std::string secretAccessKey,
                                         std::string sessionToken) {
  return NewStatic(std::move(accessKeyID), std::move(secretAccessKey), std::move(sessionToken),
                   SignatureType::V4);
}

bool Credentials::SameState(Credentials& previous, Credentials& fresh) {
  // Only the lock of previous is taken, so the caller must be the sole user of fresh. Once
  // previous has fetched a value its forceRefresh_ is false, which already makes it differ from a
  // cache that was never used.
  if (!previous.mu_.TryLock()) return false;
  const bool same = *previous.creds_ == *fresh.creds_ &&
                    previous.forceRefresh_ == fresh.forceRefresh_ &&
                    previous.provider_ != nullptr && fresh.provider_ != nullptr &&
                    previous.provider_->Equals(*fresh.provider_);
  previous.mu_.Unlock();
  return same;
}

}  // namespace tarvel::credentials
