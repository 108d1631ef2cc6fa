// Signing credentials, the providers that produce them, and the cache in front of a provider.
//
// Retrieval is asynchronous: a provider may make a network call (the STS provider does, with
// the upstream HTTP client, a coroutine), and the cache's lock is held across that call so that
// one expiry causes one retrieval. Requests run as coroutines, many on each event loop thread,
// so the lock is an AsyncMutex: a waiting request suspends instead of blocking its thread,
// which would stall or deadlock the loop that has to finish the retrieval. Providers therefore
// retrieve as awaitables and run on the executor of the request that found the value expired.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/async_mutex.h"
#include "credentials/signature_type.h"

namespace tarvel::http {
class Client;
}

namespace tarvel::credentials {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<Time()>;

// One set of credentials, always handed on as a copy.
struct Value {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  Time Expiration{};         // zero when the source gives none
  SignatureType SignerType = SignatureType::Default;

  bool operator==(const Value&) const = default;
};

// What a caller passes down to a provider for one retrieval.
struct CredContext {
  std::shared_ptr<http::Client> Client;  // may be null
  std::string Endpoint;                  // STS endpoint when the provider has none; may be empty
};

// The context used when a caller passes none. Start-up installs the process-wide HTTP client
// in it before serving begins; until then its client is null. Its endpoint is empty.
std::shared_ptr<const CredContext> DefaultCredContext();
void SetDefaultCredContext(CredContext ctx);

class Provider {
 public:
  virtual ~Provider() = default;

  // Whether the last value returned must be fetched again.
  virtual bool IsExpired() = 0;

  // A retrieval with the default context.
  virtual boost::asio::awaitable<Result<Value>> Retrieve();

  // Fetches or produces a value; `ctx` may be null for the default context. Called only under
  // the cache's lock, so a provider needs no lock of its own.
  virtual boost::asio::awaitable<Result<Value>> RetrieveWithCredContext(const CredContext* ctx) = 0;

  // Same kind with all fields equal; what a reload compares to tell a change.
  virtual bool Equals(const Provider& other) const = 0;
};

// The expiry of values with a limited lifetime, for providers to hold.
class Expiry {
 public:
  // Stores `expiration - window` as the expiry instant. A negative window selects the default:
  // 20% of the lifetime left from now, so renewal comes after 80% of it.
  void SetExpiration(Time expiration, std::chrono::nanoseconds window);

  // True strictly after the expiry instant; also before any SetExpiration (the zero time).
  bool IsExpired();

  // The clock; the system clock when left empty.
  Clock CurrentTime;

 private:
  Time now();

  Time expiration_{};
};

// The cache of one provider's value. A new cache always asks its provider first.
class Credentials {
 public:
  explicit Credentials(std::unique_ptr<Provider> provider);

  // The cached value, renewed first when it was never fetched or the provider reports it
  // expired; a provider's error comes back unchanged and leaves the cache as it was. `ctx` may
  // be null for the default context. Callers waiting while one renews receive its value.
  boost::asio::awaitable<Result<Value>> GetWithContext(const CredContext* ctx = nullptr);

  // The cached value when it is fresh and no renewal holds the lock, without suspending or
  // taking the lock: the path of nearly every request. Shared, not copied: a request neither
  // allocates for the keys nor leaves copies of the secret behind. Null when GetWithContext
  // must decide.
  std::shared_ptr<const Value> TryGetCached();

  // Under the lock: never fetched, or expired by the provider's account.
  boost::asio::awaitable<bool> IsExpired();

  boost::asio::awaitable<void> Lock() { return mu_.Lock(); }
  void Unlock() { mu_.Unlock(); }

  // Whether both caches hold the same state: value, forced refresh and an equal provider.
  // `previous` may be in use by requests: when a retrieval holds its lock it is about to hold a
  // fetched value, and so is different; otherwise it is read under its lock.
  static bool SameState(Credentials& previous, Credentials& fresh);

 private:
  bool isExpired();

  AsyncMutex mu_;
  std::shared_ptr<const Value> creds_ = std::make_shared<const Value>();
  bool forceRefresh_ = true;
  std::unique_ptr<Provider> provider_;
};

// An absent cache gives an empty value and no error.
boost::asio::awaitable<Result<Value>> GetWithContext(const std::shared_ptr<Credentials>& c,
                                                     const CredContext* ctx = nullptr);

std::shared_ptr<Credentials> New(std::unique_ptr<Provider> provider);

// A cache of fixed keys; no expiration.
std::shared_ptr<Credentials> NewStatic(std::string accessKeyID, std::string secretAccessKey,
                                       std::string sessionToken, SignatureType signerType);
std::shared_ptr<Credentials> NewStaticV4(std::string accessKeyID, std::string secretAccessKey,
                                         std::string sessionToken);

}  // namespace tarvel::credentials
