#include "ssec/key.h"

#include <openssl/evp.h>

#include <system_error>
#include <utility>

#include "base/file.h"
#include "logger/logger.h"
#include "metrics/events.h"
#include "signal/reload_loop.h"
#include "base/base64.h"

namespace tarvel::ssec {

struct Key::Shared {
  std::atomic<std::shared_ptr<const std::string>> data;
};

namespace {

constexpr std::size_t kKeySize = 32;

// Key bytes are overwritten before their memory is freed.

struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { Wipe(s); }
};

std::shared_ptr<const std::string> makeKeyBytes(std::string_view bytes) {
  return std::shared_ptr<const std::string>(new std::string(bytes), [](const std::string* s) {
    Wipe(*const_cast<std::string*>(s));
    delete s;
  });
}

const std::shared_ptr<const std::string>& noKey() {
  static const auto* empty = new std::shared_ptr<const std::string>(makeKeyBytes(""));
  return *empty;
}

Result<bool> storeKey(Key::Shared& shared, std::string_view key) {
  if (key.size() != kKeySize) return MakeError("invalid key size, must be 32 bytes");
  // Exchanged even when unchanged, so the holder always has the file's latest bytes.
  const auto previous = shared.data.exchange(makeKeyBytes(key));
  return !previous || *previous != key;
}

void reload(Key::Shared& shared, const std::string& path) {
  auto content = ReadFile(path, 2 * kKeySize);
  if (!content) {
    logger::Printf("Failed to reload SSE-C key (keeping existing): %v", content.error());
    metrics::CountReload(metrics::Source::kSSECKeyFile, false);
    return;
  }
  WipeOnExit wiper{*content};
  const auto changed = storeKey(shared, *content);
  metrics::CountReload(metrics::Source::kSSECKeyFile, changed.has_value());
  if (!changed) {
    logger::Printf("Failed to update SSE-C key (keeping existing): %v", changed.error());
    return;
  }
  if (*changed) {
    logger::Printf("Reloaded SSE-C key from file %q (MD5 %s)", path, hashKey(*content));
  }
}

}  // namespace

Key::Key() : shared_(std::make_shared<Shared>()) {}

Key::~Key() { StopReloading(); }

std::shared_ptr<const std::string> Key::Load() const {
  auto key = shared_->data.load();
  return key ? key : noKey();
}

void Key::StopReloading() {
  if (auto discard = std::exchange(discard_, nullptr)) discard();
}

Result<bool> Key::storeKey(std::string_view key) { return ssec::storeKey(*shared_, key); }

void Key::reload(const std::string& path) { ssec::reload(*shared_, path); }

Result<std::unique_ptr<Key>> NewSSEKey(std::string_view key) {
  auto holder = std::make_unique<Key>();
  if (auto stored = holder->storeKey(key); !stored) return stored.error();
  return holder;
}

Result<std::unique_ptr<Key>> NewKeyFromEncodedLiteral(std::string_view text) {
  auto bytes = DecodeBase64(text);
  if (!bytes) return bytes.error();
  WipeOnExit wiper{*bytes};
  return NewSSEKey(*bytes);
}

Result<std::unique_ptr<Key>> NewKeyFromFile(const std::string& path,
                                            std::chrono::nanoseconds interval) {
  auto content = ReadFile(path, 2 * kKeySize);
  if (!content) return content.error();
  WipeOnExit wiper{*content};
  auto holder = std::make_unique<Key>();
  if (auto stored = holder->storeKey(*content); !stored) return stored.error();
  logger::Printf("Loaded SSE-C key from file %q (MD5 %s)", path, hashKey(*content));

  try {
    holder->discard_ = signal::StartReloadLoop(
        interval, [shared = holder->shared_, path] { reload(*shared, path); },
        [shared = holder->shared_, path] {
          logger::Printf("SIGHUP received - request to refresh SSE-C key");
          reload(*shared, path);
        });
  } catch (const std::system_error& e) {
    return MakeError("%v", e);
  }
  return holder;
}

std::string hashKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace tarvel::ssec
