#include "credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "credentials/static.h"
#include "http/io_pool.h"

namespace tarvel::credentials {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Time t0 = Time(1'700'000'000s);

// Runs one coroutine to its end on a loop of its own.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ioc;
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.run();
  return f.get();
}

Result<Value> get(Credentials& c, const CredContext* ctx = nullptr) {
  return run(c.GetWithContext(ctx));
}

// A provider that counts its retrievals and numbers the keys it hands out ("key-1", ...).
// Values live `lifetime` from the test's clock, with the default window.
class CountingProvider : public Provider {
 public:
  bool IsExpired() override { return expiry.IsExpired(); }
  bool Equals(const Provider&) const override { return false; }

  asio::awaitable<Result<Value>> RetrieveWithCredContext(const CredContext* ctx) override {
    const int n = ++calls;
    seenEndpoint = ctx != nullptr ? ctx->Endpoint : "<none>";
    if (delay > 0ms) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (fail) co_return MakeError("sts unreachable (call %d)", n);
    const Time expiration = expiry.CurrentTime() + lifetime;
    expiry.SetExpiration(expiration, -1ns);
    Value v;
    v.AccessKeyID = Format("key-%d", n);
    v.SecretAccessKey = "secret";
    v.Expiration = expiration;
    v.SignerType = SignatureType::V4;
    co_return v;
  }

  std::atomic<Time::rep> now{t0.time_since_epoch().count()};
  Expiry expiry;
  std::chrono::nanoseconds lifetime = 1h;
  std::chrono::milliseconds delay{0};
  bool fail = false;
  std::atomic<int> calls{0};
  std::string seenEndpoint;

  CountingProvider() {
    expiry.CurrentTime = [this] { return Time(std::chrono::nanoseconds(now.load())); };
  }
  void advance(std::chrono::nanoseconds d) { now += d.count(); }
};

struct Fixture : ::testing::Test {
  Fixture() : cache(New(std::unique_ptr<Provider>(provider))) {}
  CountingProvider* provider = new CountingProvider;  // owned by the cache
  std::shared_ptr<Credentials> cache;
};

using CredentialsCache = Fixture;

TEST_F(CredentialsCache, RenewsOnlyWhenProviderReportsExpired) {
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-1");
  provider->advance(48min);
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-1");
  EXPECT_FALSE(run(cache->IsExpired()));
  provider->advance(1ns);
  EXPECT_TRUE(run(cache->IsExpired()));
  auto v = get(*cache);
  EXPECT_EQ(v->AccessKeyID, "key-2");
  EXPECT_EQ(v->Expiration, t0 + 48min + 1ns + 1h);  // as the provider gave it
  EXPECT_EQ(provider->calls, 2);
}

TEST_F(CredentialsCache, CachedValueWithoutSuspendingOnlyWhenFreshAndUnlocked) {
  EXPECT_FALSE(cache->TryGetCached());  // never fetched
  EXPECT_EQ(provider->calls, 0);
  ASSERT_TRUE(get(*cache));
  EXPECT_EQ(cache->TryGetCached()->AccessKeyID, "key-1");

  // Held by a renewal: the caller must wait for it, not take the old value.
  run(cache->Lock());
  EXPECT_FALSE(cache->TryGetCached());
  cache->Unlock();
  EXPECT_EQ(cache->TryGetCached()->AccessKeyID, "key-1");

  provider->advance(49min);  // past the renewal point
  EXPECT_FALSE(cache->TryGetCached());
  EXPECT_EQ(provider->calls, 1);
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-2");
  EXPECT_EQ(cache->TryGetCached()->AccessKeyID, "key-2");
}

TEST_F(CredentialsCache, FirstCallAsksProviderThatReportsValid) {
  provider->expiry.SetExpiration(t0 + 24h, 0ns);
  ASSERT_FALSE(provider->IsExpired());
  EXPECT_TRUE(run(cache->IsExpired()));
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-1");
  EXPECT_EQ(provider->calls, 1);
}

TEST_F(CredentialsCache, FailureLeavesCacheAsItWas) {
  // A failed first retrieval keeps the refresh forced, though the provider reports no expiry.
  provider->expiry.SetExpiration(t0 + 24h, 0ns);
  provider->fail = true;
  auto first = get(*cache);
  ASSERT_TRUE(first.has_error());
  EXPECT_EQ(first.error().message(), "sts unreachable (call 1)");
  provider->fail = false;
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-2");

  // A failed renewal serves nothing stale, and the next call asks again.
  provider->advance(2h);
  provider->fail = true;
  EXPECT_EQ(get(*cache).error().message(), "sts unreachable (call 3)");
  EXPECT_EQ(get(*cache).error().message(), "sts unreachable (call 4)");
  provider->fail = false;
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-5");
  EXPECT_EQ(get(*cache)->AccessKeyID, "key-5");
}

TEST_F(CredentialsCache, ValueExpiredOnArrivalIsFetchedEveryTime) {
  for (const auto lifetime : {std::chrono::nanoseconds(-1h), Time{} - t0}) {
    provider->calls = 0;
    provider->lifetime = lifetime;
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(get(*cache)->AccessKeyID, Format("key-%d", i));
  }
}

TEST_F(CredentialsCache, ContextPassedDownOrDefault) {
  provider->lifetime = -1h;  // every call reaches the provider
  CredContext own{nullptr, "https://sts.own:9000"};
  ASSERT_TRUE(get(*cache, &own));
  EXPECT_EQ(provider->seenEndpoint, "https://sts.own:9000");

  ASSERT_TRUE(get(*cache));
  EXPECT_EQ(provider->seenEndpoint, "");
  SetDefaultCredContext({nullptr, "https://sts.default:9000"});
  ASSERT_TRUE(get(*cache));
  EXPECT_EQ(provider->seenEndpoint, "https://sts.default:9000");
  SetDefaultCredContext({});
}

TEST(Credentials, AbsentCacheGivesEmptyValue) {
  auto v = run(GetWithContext(nullptr));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value{});
}

TEST(Credentials, Static) {
  Value anonymous;
  anonymous.SignerType = SignatureType::Anonymous;
  const struct {
    std::string name;
    std::shared_ptr<Credentials> cache;
    Value want;
  } cases[] = {
      {"v4", NewStaticV4("AK", "SK", "token"), {"AK", "SK", "token", Time{}, SignatureType::V4}},
      {"given type",
       NewStatic("AK", "SK", "", SignatureType::V2),
       {"AK", "SK", "", Time{}, SignatureType::V2}},
      {"no access key", NewStaticV4("", "SK", "token"), anonymous},
      {"no secret key", NewStatic("AK", "", "token", SignatureType::V4Streaming), anonymous},
      {"nothing", NewStaticV4("", "", ""), anonymous},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      auto v = get(*c.cache);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.want);
    }
    EXPECT_FALSE(run(c.cache->IsExpired()));
  }
}

TEST_F(CredentialsCache, OneRenewalForManyWaitingCallers) {
  ASSERT_TRUE(get(*cache));
  provider->advance(2h);
  // The renewal suspends while it holds the lock, as a network call would; callers on the
  // same loop must keep that loop free to finish it.
  provider->delay = 50ms;

  http::IoPool loops(3);  // event loops on threads of their own, as the server runs them
  loops.Start();
  std::vector<std::future<Result<Value>>> results;
  for (std::size_t i = 0; i < 200; ++i) {
    results.push_back(asio::co_spawn(loops.Next(), cache->GetWithContext(), asio::use_future));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready) << "callers deadlocked";
    auto v = r.get();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->AccessKeyID, "key-2");
  }
  EXPECT_EQ(provider->calls, 2);
}

TEST_F(CredentialsCache, ReadersWithoutTheLockNeverSeeAValueBeingReplaced) {
  // Threads take the value the lock-free way while renewals replace it (a data race here is
  // what ThreadSanitizer reports); each reader sees a whole value, never an expired one.
  ASSERT_TRUE(get(*cache));
  std::atomic<bool> stop{false};
  std::atomic<int> taken{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (auto v = cache->TryGetCached()) {
          EXPECT_TRUE(v->AccessKeyID.starts_with("key-")) << v->AccessKeyID;
          EXPECT_EQ(v->SecretAccessKey, "secret");
          ++taken;
        }
      }
    });
  }
  // Renewals start once the readers run: on a busy machine they could otherwise all be over
  // before the first reader is scheduled.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (taken == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  for (int i = 2; i <= 50; ++i) {
    provider->advance(2h);
    EXPECT_EQ(get(*cache)->AccessKeyID, Format("key-%d", i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace tarvel::credentials
