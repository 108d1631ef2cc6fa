#include "ssec/key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "logger/logger.h"
#include "signal/signal.h"
#include "ssec/base64.h"

namespace tarvel::ssec {

struct Key::Shared {
  std::atomic<std::shared_ptr<const std::string>> data;
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeySize = 32;

// How long Close waits for a loop stuck in a read (a FIFO, a hung mount) before letting
// it finish on its own: shutdown is never held up by the key file.
constexpr auto kCloseWait = 2s;

// Key bytes are overwritten before their memory is freed.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { wipe(s); }
};

std::shared_ptr<const std::string> makeKeyBytes(std::string_view bytes) {
  return std::shared_ptr<const std::string>(new std::string(bytes), [](const std::string* s) {
    wipe(*const_cast<std::string*>(s));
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
    return;
  }
  WipeOnExit wiper{*content};
  const auto changed = storeKey(shared, *content);
  if (!changed) {
    logger::Printf("Failed to update SSE-C key (keeping existing): %v", changed.error());
    return;
  }
  if (*changed) {
    logger::Printf("Reloaded SSE-C key from file %q (MD5 %s)", path, hashKey(*content));
  }
}

// The next tick, or nothing when the interval is zero, negative or beyond the clock.
std::optional<Clock::time_point> tickAfter(Clock::time_point from,
                                           std::chrono::nanoseconds interval) {
  if (interval <= 0ns) return std::nullopt;
  const auto step = std::chrono::duration_cast<Clock::duration>(interval);
  if (step >= Clock::time_point::max() - from) return std::nullopt;
  return from + step;
}

void reloadLoop(std::stop_token stop, const std::shared_ptr<Key::Shared>& shared,
                const std::string& path, std::chrono::nanoseconds interval,
                const std::shared_ptr<signal::Queue>& hup) {
  auto nextTick = tickAfter(Clock::now(), interval);
  while (!stop.stop_requested()) {
    const auto sig = nextTick ? hup->ReceiveUntil(*nextTick, stop) : hup->Receive(stop);
    if (stop.stop_requested()) return;
    if (sig) {
      logger::Printf("SIGHUP received - request to refresh SSE-C key");
      reload(*shared, path);
      continue;
    }
    const auto now = Clock::now();
    if (nextTick && now >= *nextTick) {
      reload(*shared, path);
      // Like a ticker, ticks missed while reading are dropped rather than bunched.
      nextTick = tickAfter(*nextTick, interval);
      if (nextTick && *nextTick <= Clock::now()) nextTick = tickAfter(Clock::now(), interval);
    }
  }
}

}  // namespace

Key::Key() : shared_(std::make_shared<Shared>()) {}

Key::~Key() { Close(); }

std::shared_ptr<const std::string> Key::Load() const {
  auto key = shared_->data.load();
  return key ? key : noKey();
}

void Key::Close() {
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
  auto bytes = decodeStdBase64(text);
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
    // Registered before returning, so a SIGHUP sent right after start-up is caught rather
    // than ending the process.
    auto hup = signal::Listen({SIGHUP});
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future().share();
    auto loop = std::make_shared<std::jthread>(
        [shared = holder->shared_, path, interval, hup, done](std::stop_token stop) {
          reloadLoop(stop, shared, path, interval, hup);
          done->set_value();
        });
    holder->discard_ = [loop, finished] {
      loop->request_stop();
      if (finished.wait_for(kCloseWait) == std::future_status::ready) {
        loop->join();
      } else {
        loop->detach();  // it holds only shared state, so it may end later on its own
      }
    };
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
