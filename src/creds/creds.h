// The gateway's holder of the credentials cache in use: read once per request, replaced whole
// by start-up and by a reload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/error.h"
#include "credentials/credentials.h"

namespace tarvel::creds {

// A source of credentials: every call builds a new cache from the source's settings.
class Config {
 public:
  virtual ~Config() = default;
  virtual Result<std::shared_ptr<credentials::Credentials>> Creds() const = 0;
};

class Creds {
 public:
  explicit Creds(std::function<void()> discard = nullptr) : discard_(std::move(discard)) {}
  ~Creds() { StopReloading(); }
  Creds(const Creds&) = delete;
  Creds& operator=(const Creds&) = delete;

  // The cache in use; a request keeps what it read.
  std::shared_ptr<credentials::Credentials> Load() const { return creds_.load(); }

  // Stops what the holder's creator started (a reload loop); nothing for other holders.
  void StopReloading();

  // Builds a cache from the source and installs it, even when it equals the one held; gives
  // whether it differs. A failing source leaves the holder as it was.
  Result<bool> storeCreds(const Config& config);

 private:
  std::atomic<std::shared_ptr<credentials::Credentials>> creds_;
  std::function<void()> discard_;
};

// A holder filled from the source; `discard` is what its StopReloading stops.
Result<std::unique_ptr<Creds>> newHolder(const Config& config,
                                         std::function<void()> discard = nullptr);

}  // namespace tarvel::creds
