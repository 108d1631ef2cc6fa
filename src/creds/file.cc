/*
 * Fills a holder from a credentials file and keeps it current. NewCredsFromFile does the first
 * read, whose errors go to the caller, and then starts the reload loop. Each reload reads the file
 * again and stores the result through a LoopTarget, which the loop's callbacks share with the
 * holder's discard callback. A failed reload is logged and counted, and the cache in use stays.
 */
#include "creds/file.h"

#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "creds/decode.h"
#include "creds/ldap.h"
#include "logger/logger.h"
#include "metrics/events.h"
#include "signal/reload_loop.h"

namespace tarvel::creds {
namespace {

// The file is read apart from the holder, so only the store needs the holder still there.
template <class Store>
void reloadWith(const Store& store, const std::string& endpoint, const std::string& path) {
  auto config = credsConfigFromFile(endpoint, path);
  if (!config) {
    logger::Printf("Failed to reload LDAP configuration (keeping existing): %v", config.error());
    metrics::CountReload(metrics::Source::kCredentialsFile, false);
    return;
  }
  const auto changed = store(**config);
  metrics::CountReload(metrics::Source::kCredentialsFile, changed.has_value());
  if (!changed) {
    logger::Printf("Failed to update LDAP configuration (keeping existing): %v", changed.error());
    return;
  }
  if (*changed) logger::Printf("Reloaded LDAP configuration from file %q", path);
}

// What the reload loop stores into. StopReloading empties it, so that a loop left behind in a read
// that hangs finds no holder once the read returns.
struct LoopTarget {
  std::mutex mu;
  Creds* holder = nullptr;
  std::function<void()> stopLoop;

  Result<bool> store(const Config& config) {
    // Held through storeCreds, so close, which the holder's destructor reaches, waits for a store
    // in progress before the holder goes.
    std::lock_guard lock(mu);
    // False reads as "unchanged": reloadWith logs nothing but still counts a success.
    if (holder == nullptr) return false;
    return holder->storeCreds(config);
  }

  void close() {
    // Called before mu is taken, since a stop that waits for a running store would deadlock if it
    // held the lock. stopLoop is empty when the holder's first fill failed or the loop did not
    // start.
    if (stopLoop) stopLoop();
    std::lock_guard lock(mu);
    holder = nullptr;
  }
};

}  // namespace

Result<std::shared_ptr<const Config>> credsConfigFromFile(const std::string& endpoint,
                                                          const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return content.error();
  auto file = decodeCredsFile(path, *content);
  // Comes before the error check so that the text is wiped when decoding fails too.
  Wipe(*content);
  if (!file) return file.error();
  if (file->LDAP) {
    if (file->Static) return MakeError("cannot combine static and LDAP credentials");
    if (file->LDAP->STSEndpoint.empty()) file->LDAP->STSEndpoint = endpoint;
    return std::make_shared<const ldapCfg>(std::move(*file->LDAP));
  }
  if (file->Static) return std::make_shared<const staticCfg>(std::move(*file->Static));
  return MakeError("no credentials provided, either static or LDAP must be configured");
}

Result<std::unique_ptr<Creds>> NewCredsFromFile(const std::string& endpoint,
                                                const std::string& path,
                                                std::chrono::nanoseconds interval) {
  auto config = credsConfigFromFile(endpoint, path);
  if (!config) return config.error();
  // A missing endpoint has been filled in by now, so the warning covers the default as well;
  // reloads do not repeat it.
  if (const auto* ldap = dynamic_cast<const ldapCfg*>(config->get())) {
    warnIfPasswordInClear(ldap->STSEndpoint);
  }
  auto target = std::make_shared<LoopTarget>();
  auto holder = newHolder(**config, [target] { target->close(); });
  if (!holder) return holder.error();
  // Must be set before the loop starts: until then a store finds no holder and its config is
  // dropped.
  target->holder = holder->get();
  const auto store = [target](const Config& c) { return target->store(c); };
  try {
    target->stopLoop = signal::StartReloadLoop(
        interval, [store, endpoint, path] { reloadWith(store, endpoint, path); },
        [store, endpoint, path] {
          logger::Printf("SIGHUP received - request to refresh creds");
          reloadWith(store, endpoint, path);
        });
  } catch (const std::system_error& e) {
    return MakeError("%v", e);
  }
  return holder;
}

void reload(Creds& holder, const std::string& endpoint, const std::string& path) {
  // Bypasses LoopTarget and its lock, so the caller must keep the holder alive throughout the
  // call.
  reloadWith([&holder](const Config& c) { return holder.storeCreds(c); }, endpoint, path);
}

}  // namespace tarvel::creds
