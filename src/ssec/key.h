// The SSE-C key: a holder that request threads read at any time and that a reload loop may
// replace whole while the gateway runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::ssec {

class Key {
 public:
  // Holds no key until storeKey fills it.
  Key();
  // Ends the reload loop, if any.
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // The current key: 32 bytes, or empty when none is held. Never null. The bytes never
  // change; a reload installs a new string, so a caller keeps what it read.
  std::shared_ptr<const std::string> Load() const;

  // Ends the reload loop of a key from a file, promptly; otherwise does nothing.
  void StopReloading();

  // Installs the key when it is exactly 32 bytes; true when it differs from the previous
  // one (or there was none).
  Result<bool> storeKey(std::string_view key);

  // Reads the key file again; a failure is logged and the current key kept.
  void reload(const std::string& path);

  struct Shared;  // what the reload loop shares with the holder

 private:
  friend Result<std::unique_ptr<Key>> NewKeyFromFile(const std::string& path,
                                                     std::chrono::nanoseconds interval);

  std::shared_ptr<Shared> shared_;
  std::function<void()> discard_;
};

// A holder of the given key, which must be 32 bytes; no reload.
Result<std::unique_ptr<Key>> NewSSEKey(std::string_view key);

// A holder of the key given in standard base64 with padding (line breaks skipped).
Result<std::unique_ptr<Key>> NewKeyFromEncodedLiteral(std::string_view text);

// A holder of the key file's 32 raw bytes, read again every interval (when above zero) and
// on each SIGHUP until StopReloading or the holder goes.
Result<std::unique_ptr<Key>> NewKeyFromFile(const std::string& path,
                                            std::chrono::nanoseconds interval);

// The key's MD5 as 32 lower-case hex digits: the only form of a key that may be logged.
std::string hashKey(std::string_view key);

}  // namespace tarvel::ssec
