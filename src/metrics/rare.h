// The rare events' metrics, kept in a prometheus-cpp registry.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "metrics/events.h"

namespace tarvel::metrics {

namespace pm = prometheus;

// Reloads and credential retrievals: a few a minute at most, so prometheus-cpp's own
// thread-safe metrics serve.
struct Rare {
  // Must stay the first member: the initializers below register their families in it, and it owns
  // them, so the references are good for as long as this object lives.
  pm::Registry registry;
  pm::Family<pm::Counter>& reloads = pm::BuildCounter()
                                         .Name("tarvel_gw_reloads_total")
                                         .Help("Reloads of a watched file, by file and result")
                                         .Register(registry);
  pm::Family<pm::Gauge>& lastReload =
      pm::BuildGauge()
          .Name("tarvel_gw_last_reload_success_timestamp_seconds")
          .Help("When a watched file was last read successfully, as a Unix time")
          .Register(registry);
  pm::Family<pm::Counter>& renewals =
      pm::BuildCounter()
          .Name("tarvel_gw_credential_renewals_total")
          .Help("Retrievals of signing credentials from their source, by result")
          .Register(registry);
  pm::Family<pm::Gauge>& expiry =
      pm::BuildGauge()
          .Name("tarvel_gw_credentials_expiry_timestamp_seconds")
          .Help("When the credentials in use expire, as a Unix time; absent when they do not")
          .Register(registry);

  // Pointers to the registry's own metrics, kept so that counting an event needs no lookup by
  // label. The first index is the Source, the second the result: 0 for failure, 1 for success.
  std::array<std::array<pm::Counter*, 2>, static_cast<std::size_t>(Source::kEnd)> reloadCount{};
  std::array<pm::Gauge*, static_cast<std::size_t>(Source::kEnd)> reloadTime{};
  std::array<pm::Counter*, 2> renewalCount{};
  std::mutex expiryMu;
  // Stays null after construction, and no series is added to the expiry family here, so that
  // family starts without a value.
  pm::Gauge* expiryGauge = nullptr;

  Rare() {
    // A name's position is its index in the arrays above, so the order has to follow the Source
    // enumerators, and the list may not be longer than Source::kEnd.
    static constexpr std::array<std::string_view, 2> kSources = {"credentials_file",
                                                                 "sse_key_file"};
    for (std::size_t s = 0; s < kSources.size(); ++s) {
      const std::string source(kSources[s]);
      // Adding both results up front exports them as 0 before the first event, so a rate has a
      // starting point.
      reloadCount[s][0] = &reloads.Add({{"source", source}, {"result", "failure"}});
      reloadCount[s][1] = &reloads.Add({{"source", source}, {"result", "success"}});
      reloadTime[s] = &lastReload.Add({{"source", source}});
    }
    // Same index rule as reloadCount: 0 is failure, 1 is success.
    renewalCount[0] = &renewals.Add({{"result", "failure"}});
    renewalCount[1] = &renewals.Add({{"result", "success"}});
  }
};

}  // namespace tarvel::metrics
