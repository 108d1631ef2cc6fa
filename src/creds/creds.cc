/*
 * Installs a newly built credentials cache in place of the old one through an atomic exchange, and
 * builds it first so that a failing source changes nothing.
 */
#include "creds/creds.h"

namespace tarvel::creds {

void Creds::StopReloading() {
  // Emptied before it is called, so a later call, such as the destructor's, finds nothing to run.
  if (auto discard = std::exchange(discard_, nullptr)) discard();
}

Result<bool> Creds::storeCreds(const Config& config) {
  auto fresh = config.Creds();
  if (!fresh) return fresh.error();
  auto previous = creds_.exchange(*fresh);
  if (!previous) return true;
  return !credentials::Credentials::SameState(*previous, **fresh);
}

Result<std::unique_ptr<Creds>> newHolder(const Config& config, std::function<void()> discard) {
  auto holder = std::make_unique<Creds>(std::move(discard));
  if (auto stored = holder->storeCreds(config); !stored) return stored.error();
  return holder;
}

}  // namespace tarvel::creds
