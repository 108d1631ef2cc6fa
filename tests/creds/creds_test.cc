/*
 * Checks how a holder of credentials is filled, refilled and stopped. NewStaticCreds refuses
 * incomplete settings or gives a holder whose Load returns a cache, and storeCreds swaps that
 * cache while reporting whether anything changed. Pointer comparison of two Load results shows
 * whether a swap took place, and fetch shows what a cache provides.
 */
#include "creds/creds.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "creds/static.h"

namespace tarvel::creds {
namespace {

// The coroutine makes progress only inside run, which returns once no work is left, so the future
// is ready by then. Calling get before run would block for good, as no other thread drives the
// context.
credentials::Value fetch(const std::shared_ptr<credentials::Credentials>& c) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, c->GetWithContext(), boost::asio::use_future);
  ioc.run();
  return f.get().value();
}

TEST(NewStaticCreds, RequiredFields) {
  const struct {
    const char* key;
    const char* secret;
    const char* token;
    const char* error;
  } cases[] = {
      {"", "secret", "", "access key ID is required"},
      {"", "", "token", "access key ID is required"},
      {"AKID", "", "token", "secret access key is required"},
  };
  // The second row lacks both key and secret yet expects the key's message, which pins the order
  // of the checks.
  for (const auto& c : cases) {
    auto holder = NewStaticCreds(c.key, c.secret, c.token);
    ASSERT_TRUE(holder.has_error());
    EXPECT_EQ(holder.error().message(), c.error);
  }

  auto holder = NewStaticCreds("AKID", "secret", "");
  ASSERT_TRUE(holder);
  const auto v = fetch((*holder)->Load());
  EXPECT_EQ(v.AccessKeyID, "AKID");
  EXPECT_EQ(v.SecretAccessKey, "secret");
  EXPECT_EQ(v.SessionToken, "");
  EXPECT_EQ(v.SignerType, credentials::SignatureType::V4);
  (*holder)->StopReloading();  // nothing to stop
}

TEST(StoreCreds, ReplacesWholeAndTellsChanges) {
  staticCfg cfg;
  cfg.AccessKeyID = "AKID";
  cfg.SecretAccessKey = "secret";
  Creds holder;
  EXPECT_EQ(holder.storeCreds(cfg).value(), true);  // nothing held before
  const auto first = holder.Load();

  // The result and the swap are separate things: false means no difference from what was held,
  // though Load gives a new pointer from here on.
  EXPECT_EQ(holder.storeCreds(cfg).value(), false);  // same settings, never fetched
  EXPECT_NE(holder.Load(), first);                   // installed all the same

  fetch(holder.Load());
  EXPECT_EQ(holder.storeCreds(cfg).value(), true);  // the held cache had fetched

  cfg.SessionToken = "token";
  EXPECT_EQ(holder.storeCreds(cfg).value(), true);

  const auto before = holder.Load();
  staticCfg broken;
  broken.AccessKeyID = "AKID";
  auto failed = holder.storeCreds(broken);
  ASSERT_TRUE(failed.has_error());
  EXPECT_EQ(failed.error().message(), "secret access key is required");
  EXPECT_EQ(holder.Load(), before);  // a failing source changes nothing
}

TEST(Creds, StopReloadingStopsWhatTheCreatorStartedOnce) {
  int stops = 0;
  {
    // The inner scope destroys the holder before the count is read, so the destructor after two
    // explicit stops must not run the callback again.
    Creds holder([&] { ++stops; });
    holder.StopReloading();
    holder.StopReloading();
  }
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace tarvel::creds
