/*
 * Runs the LDAP identity provider against a scripted HTTP server on loopback. A test sets script
 * to choose the answer, calls the provider directly or through a cache, and then looks at the
 * value, at the requests recorded by handle, or at the idle connections of the clients. Provider
 * and default script share one movable clock, so expiry is tested without waiting; only the reply
 * delays and the request timeout run in real time. The last two tests need no server: they cover
 * comparing providers and parsing expiration times.
 */
#include "credentials/sts_ldap_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../http/loopback.h"
#include "base/file.h"
#include "credentials/error_response.h"
#include "credentials/static.h"
#include "http/client.h"
#include "http/io_pool.h"
#include "http/server.h"

namespace tarvel::credentials {
namespace {

namespace asio = boost::asio;
using http::testing::Runtime;
using namespace std::chrono_literals;

// A whole second, 2023-11-14T22:13:20Z, so that times built from it in whole seconds survive being
// written by rfc3339 and read back without loss.
const Time t0 = Time(1'700'000'000s);
constexpr std::string_view password = "pw-s3cr3t";

// Writes UTC in whole seconds; a fraction is dropped. The text takes 20 characters and a
// terminator, which the buffer holds with room to spare.
std::string rfc3339(Time t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A success document; `expiration` empty leaves the element out.
std::string successDoc(std::string_view space, std::string_view key,
                       const std::string& expiration) {
  // An empty namespace leaves the attribute out altogether, which is how the "no namespace" case
  // gets its document.
  const std::string xmlns = space.empty() ? "" : Format(" xmlns=\"%s\"", space);
  const std::string exp =
      expiration.empty() ? "" : Format("<Expiration>%s</Expiration>", expiration);
  return Format(
      "<AssumeRoleWithLDAPIdentityResponse%s>\n"
      "  <AssumeRoleWithLDAPIdentityResult>\n"
      "    <Credentials><AccessKeyId>%s</AccessKeyId><SecretAccessKey>sk-secret</SecretAccessKey>"
      "<SessionToken>tok-secret</SessionToken>%s</Credentials>\n"
      "    <SubjectFromToken>uid=alice</SubjectFromToken>\n"
      "  </AssumeRoleWithLDAPIdentityResult>\n"
      "  <ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata>\n"
      "</AssumeRoleWithLDAPIdentityResponse>\n",
      xmlns, key, exp);
}

// An empty message still writes the Message element, so the error text has to fall back on the
// code AccessDenied.
std::string stsErrorDoc(std::string_view message) {
  return Format(
      "<ErrorResponse xmlns=\"%s\"><Error><Type>Sender</Type><Code>AccessDenied</Code>"
      "<Message>%s</Message></Error><RequestId>r-9</RequestId></ErrorResponse>",
      stsNamespace, message);
}

// Unlike the STS document, this one has Error as its root and no namespace, so a failed call has
// to cope with both shapes.
std::string s3ErrorDoc(std::string_view message) {
  return Format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InvalidRequest</Code>"
      "<Message>%s</Message><RequestId>r-3</RequestId></Error>",
      message);
}

// What the endpoint answers. A delay comes before the header, or, with `stallBody`, between
// the two halves of the body.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool stallBody = false;
};

// One request as the server received it, with the body still form-encoded, so that tests compare
// the exact bytes sent.
struct Seen {
  std::string method, target, contentType, body;
};

// A scripted STS endpoint on loopback.
class STSLoopback : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the endpoint can be put together only after Listen
  // has succeeded.
  void SetUp() override {
    server_ = std::make_unique<http::Server>(
        rt_.ioc(), [this](http::ResponseWriter& w, http::Request& r) { return handle(w, r); });
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    served_ = asio::co_spawn(rt_.ioc(), server_->Serve(), asio::use_future);
    endpoint_ = "http://" + server_->LocalAddress() + "/sts";
    client_ = newClient();
  }
  // Serving must have ended before the fixture goes: handle uses mu_ and seen_, which are
  // destroyed before server_. The future from Serve becoming ready shows that the accept loop has
  // returned.
  void TearDown() override {
    rt_.run(server_->Shutdown(3s));
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  }

  // Each call gives a client with a connection pool of its own, which lets a test tell by the idle
  // count which client was used.
  std::shared_ptr<http::Client> newClient() { return http::Client::New(rt_.ioc(), {}).value(); }

  // A provider for this endpoint with the test's clock.
  std::unique_ptr<LDAPIdentity> provider() {
    auto p = std::make_unique<LDAPIdentity>();
    p->Client = client_;
    p->STSEndpoint = endpoint_;
    p->LDAPUsername = "alice";
    p->LDAPPassword = password;
    // The lambda reads the fixture's clock, so advance moves every provider made here at once, and
    // a provider must not be used after the fixture is gone.
    p->expiry.CurrentTime = [this] { return now(); };
    return p;
  }

  // The offset is atomic because the cache test reads this clock from several event loop threads.
  Time now() const { return t0 + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

  Result<Value> retrieve(LDAPIdentity& p, const CredContext* ctx = nullptr) {
    return rt_.run(p.RetrieveWithCredContext(ctx));
  }

  // Returns a copy made under the lock, so that the caller can look through it while the server
  // goes on recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // By default each answer expires one hour after the test clock's present. handle calls the
  // script with mu_ held, so a script must not call seen(), which would lock the same mutex again.
  // Tests assign it without the lock, so do that only when no request is about to be answered.
  std::function<Reply()> script = [this] {
    return Reply{200, successDoc(stsNamespace, "AK", rfc3339(now() + 1h))};
  };

  // Declared before the client and the server so that it is destroyed after them: both were made
  // on its loop.
  Runtime rt_;
  std::string endpoint_;
  std::shared_ptr<http::Client> client_;
  std::atomic<int> calls_{0};

 private:
  // Records the request, then plays one reply. The reply is a copy taken under the lock, so
  // replacing the script later does not change an answer already under way.
  asio::awaitable<void> handle(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, std::string(r.url.encoded_target()), std::string(r.header.Get("Content-Type")),
           ""};
    if (r.body) s.body = (co_await http::ReadAll(*r.body)).first;
    // Counted before the script runs, so a script that reads calls_ sees the number of the request
    // it answers, starting at 1.
    ++calls_;
    Reply reply;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      reply = script();
    }
    // The delay counts from here in both modes. With stallBody the header and the first half go
    // out at once and the wait falls between the halves.
    asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
    if (!reply.stallBody) co_await timer.async_wait(asio::use_awaitable);
    // The full length is announced before the body is written, so during a stall the client knows
    // that more bytes are due.
    co_await w.WriteHeader(reply.status, static_cast<std::int64_t>(reply.body.size()));
    const std::string_view body = reply.body;
    co_await w.Write(body.substr(0, body.size() / 2));
    if (reply.stallBody) co_await timer.async_wait(asio::use_awaitable);
    co_await w.Write(body.substr(body.size() / 2));
  }

  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> served_;
  std::atomic<std::int64_t> offset_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Field names are sent in alphabetical order. DurationSeconds, Policy and TokenRevokeType appear
// only when set, while user and password are sent even when empty. The duration is in whole
// seconds: 90min gives 5400, and 3600.5s gives 3600.
TEST_F(STSLoopback, PostsTheFormSortedAndEncoded) {
  const struct {
    std::string name;
    std::string user, pass;
    std::vector<LDAPIdentityOpt> opts;
    std::string tokenRevokeType;
    std::string want;
  } cases[] = {
      {"required fields only",
       "alice",
       "pw",
       {},
       "",
       "Action=AssumeRoleWithLDAPIdentity&LDAPPassword=pw&LDAPUsername=alice&Version=2011-06-15"},
      {"empty user and password still sent",
       "",
       "",
       {},
       "",
       "Action=AssumeRoleWithLDAPIdentity&LDAPPassword=&LDAPUsername=&Version=2011-06-15"},
      {"escaping: space as plus, unreserved kept, other bytes as upper-case hex",
       "cn=J Doe,ou=x",
       "a-_.~+&=%/\xc3\xa9",
       {},
       "",
       "Action=AssumeRoleWithLDAPIdentity&LDAPPassword=a-_.~%2B%26%3D%25%2F%C3%A9"
       "&LDAPUsername=cn%3DJ+Doe%2Cou%3Dx&Version=2011-06-15"},
      {"every field, options in order (the later policy wins)",
       "u",
       "p",
       {LDAPIdentityPolicyOpt("ignored"), LDAPIdentityExpiryOpt(90min),
        LDAPIdentityPolicyOpt(R"({"Version":"2012-10-17"})")},
       "All",
       "Action=AssumeRoleWithLDAPIdentity&DurationSeconds=5400&LDAPPassword=p&LDAPUsername=u"
       "&Policy=%7B%22Version%22%3A%222012-10-17%22%7D&TokenRevokeType=All&Version=2011-06-15"},
      {"fraction of a second dropped",
       "u",
       "p",
       {LDAPIdentityExpiryOpt(3600s + 500ms)},
       "",
       "Action=AssumeRoleWithLDAPIdentity&DurationSeconds=3600&LDAPPassword=p&LDAPUsername=u"
       "&Version=2011-06-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = provider();
    p->LDAPUsername = c.user;
    p->LDAPPassword = c.pass;
    // An option is a function applied to the provider, so a later policy simply overwrites an
    // earlier one.
    for (const auto& opt : c.opts) opt(*p);
    // Set directly on the field, after the options have run.
    p->TokenRevokeType = c.tokenRevokeType;
    ASSERT_TRUE(retrieve(*p));
    // The record grows over all the cases; the last entry belongs to the call just made.
    const Seen s = seen().back();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/sts");
    EXPECT_EQ(s.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(s.body, c.want);
  }
}

// The answer lives one hour, so with the default window of a fifth the provider counts as expired
// after 48min. The clock is put one second before that point and then one second after it, while
// the value itself still carries the full t0 + 1h.
TEST_F(STSLoopback, SuccessGivesValueAndRenewsAfterFourFifthsOfTheLifetime) {
  auto p = provider();
  EXPECT_TRUE(p->IsExpired());
  auto v = retrieve(*p);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, (Value{"AK", "sk-secret", "tok-secret", t0 + 1h, SignatureType::V4}));
  advance(48min - 1s);
  EXPECT_FALSE(p->IsExpired());
  advance(2s);
  EXPECT_TRUE(p->IsExpired());

  // Without an expiration the value is expired at once.
  script = [] { return Reply{200, successDoc(stsNamespace, "AK", "")}; };
  // The same provider is asked again: a missing expiration is no error, and it replaces the
  // earlier expiry with the zero time.
  v = retrieve(*p);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->Expiration, Time{});
  EXPECT_TRUE(p->IsExpired());
}

// Covers two kinds of failure: a 200 whose document cannot be used, and an error status whose body
// is decoded as an STS or S3 error. When the body is neither, the XML error itself is the result.
TEST_F(STSLoopback, AnswersThatFail) {
  // Exactly 1 MiB of spaces. Put before a document it fills the decoded part completely; put after
  // one it only makes the body longer.
  const std::string pad(1 << 20, ' ');
  const struct {
    std::string name;
    Reply reply;
    std::string want;  // the error text, or its beginning when it ends in "*"
  } cases[] = {
      {"wrong namespace",
       {200, successDoc("https://sts.amazonaws.com/doc/2011-06-14/", "AK", rfc3339(t0 + 1h))},
       "xml: expected element <AssumeRoleWithLDAPIdentityResponse> in namespace "
       "\"https://sts.amazonaws.com/doc/2011-06-15/\" but have "
       "\"https://sts.amazonaws.com/doc/2011-06-14/\""},
      {"no namespace",
       {200, successDoc("", "AK", rfc3339(t0 + 1h))},
       "xml: expected element <AssumeRoleWithLDAPIdentityResponse> in namespace "
       "\"https://sts.amazonaws.com/doc/2011-06-15/\" but have no namespace"},
      {"other root", {200, stsErrorDoc("denied")}, "xml: expected element*"},
      {"answer without keys",
       {200, successDoc(stsNamespace, "", rfc3339(t0 + 1h))},
       "STS response without credentials"},
      {"expiration not RFC 3339",
       {200, successDoc(stsNamespace, "AK", "2026-12-15 10:00:00")},
       "expiration \"2026-12-15 10:00:00\" is not an RFC 3339 time"},
      // Found by fuzzing: the year overflowed the nanosecond clock.
      {"expiration before the clock's range",
       {200,
        ReadFile(std::string(TARVEL_TEST_DATA) + "/credentials/expiration_year_1015.xml").value()},
       "expiration \"1015-01-02T03:04:05.123+01:00\" is outside the years 1677 to 2262"},
      {"STS error", {403, stsErrorDoc("LDAP bind failed")}, "LDAP bind failed"},
      {"STS error without message", {403, stsErrorDoc("")}, "Error response code AccessDenied."},
      {"S3 error", {400, s3ErrorDoc("bad form")}, "bad form"},
      {"S3 error without message", {400, s3ErrorDoc("")}, "Error response code InvalidRequest."},
      {"empty 500", {500, ""}, "xml: no element found*"},
      {"not XML", {502, "<html"}, "xml: *"},
      {"error longer than a MiB, document first", {403, stsErrorDoc("big") + pad}, "big"},
      // Only the first MiB is decoded: a document after it is never seen.
      {"error document after the first MiB", {403, pad + stsErrorDoc("late")}, "xml: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = [&] { return c.reply; };
    auto p = provider();
    auto v = retrieve(*p);
    ASSERT_FALSE(v.has_value());
    const std::string got = v.error().message();
    // The trailing star is cut from the wanted text, and as many characters of the message are
    // compared.
    if (c.want.ends_with('*')) {
      EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    // Error texts may end up in logs, so neither the password nor the key and token from the
    // answer may show up in them. The second search word is part of both "sk-secret" and
    // "tok-secret".
    EXPECT_EQ(got.find(password), std::string::npos);
    EXPECT_EQ(got.find("secret"), std::string::npos);
    EXPECT_TRUE(p->IsExpired()) << "a failure stores no expiry";
  }
  // Long bodies were read to their end: the connection went back to the pool.
  EXPECT_EQ(client_->IdleConnections(), 1u);
}

// The bound covers the whole exchange, not just the wait for the header. The reply would take
// 1500ms and the bound is 200ms, so finishing in under 1s shows that the call was cut off and did
// not wait for the answer.
TEST_F(STSLoopback, SlowEndpointIsCutOffAtTheTimeBound) {
  for (const bool stallBody : {false, true}) {
    SCOPED_TRACE(stallBody ? "body stalls" : "header late");
    script = [&] { return Reply{200, successDoc(stsNamespace, "AK", ""), 1500ms, stallBody}; };
    auto p = provider();
    p->RequestTimeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto v = retrieve(*p);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "STS request timed out after 200ms");
    EXPECT_LT(took, 1s);
  }
  EXPECT_EQ(LDAPIdentity().RequestTimeout, 30s);
}

// With no endpoint of its own the provider takes the one from the context; if that is empty too,
// the call fails with a plain message. An address that cannot be parsed, here with an unclosed
// bracket, is an error as well.
TEST_F(STSLoopback, EndpointAndClientChoice) {
  auto p = provider();
  p->STSEndpoint.clear();
  CredContext none{client_, ""};
  EXPECT_EQ(retrieve(*p, &none).error().message(), "STS endpoint unknown");
  CredContext bad{client_, "http://[::1"};
  EXPECT_FALSE(retrieve(*p, &bad).has_value());
  CredContext viaContext{client_, endpoint_};
  EXPECT_TRUE(retrieve(*p, &viaContext).has_value());

  // The client that made the call is the one holding an idle connection afterwards.
  const struct {
    std::string name;
    bool own, context, fallback;
    int want;  // 0 own, 1 context, 2 default, -1 none
  } cases[] = {
      {"provider's first", true, true, true, 0},
      {"then the context's", false, true, true, 1},
      {"then the default context's", false, false, true, 2},
      {"none at all", false, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh clients for each case start with empty pools, so a connection left by an earlier case
    // cannot be mistaken for this one's.
    std::shared_ptr<http::Client> clients[] = {newClient(), newClient(), newClient()};
    auto q = provider();
    q->Client = c.own ? clients[0] : nullptr;
    // The context's endpoint is empty because the provider brings its own; only the choice of
    // client is tested here.
    CredContext ctx{c.context ? clients[1] : nullptr, ""};
    SetDefaultCredContext({c.fallback ? clients[2] : nullptr, ""});
    auto v = retrieve(*q, &ctx);
    // The default context is shared state that outlives this call, so it is cleared before the
    // checks, which may leave the test early.
    SetDefaultCredContext({});
    if (c.want < 0) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), "STS request: no HTTP client");
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // The connection goes back to its pool once the request body's writer has ended too,
    // which may be just after the answer is in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (clients[c.want]->IdleConnections() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The two clients that were passed over must have no connection at all.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(clients[i]->IdleConnections(), i == c.want ? 1u : 0u) << "client " << i;
    }
  }
}

// The key carries the number of the request that produced it, so a key tells which renewal a
// caller got. The 50ms delay keeps the renewal open long enough for other callers to arrive while
// it runs.
TEST_F(STSLoopback, CacheRenewsOnceForManyCallersAcrossAnExpiry) {
  script = [this] {
    return Reply{
        200, successDoc(stsNamespace, Format("key-%d", calls_.load()), rfc3339(now() + 1h)), 50ms};
  };
  // Declared first to go last: the client pools connections made on these loops.
  http::IoPool loops(3);  // event loops on threads of their own, as the server runs them
  loops.Start();
  auto p = provider();
  // A client of its own, not client_, which would outlive the loops declared above.
  p->Client = newClient();
  auto cache = New(std::move(p));
  ASSERT_EQ(rt_.run(cache->GetWithContext())->AccessKeyID, "key-1");
  // Still key-1: the second call is answered from the cache without a request.
  ASSERT_EQ(rt_.run(cache->GetWithContext())->AccessKeyID, "key-1");
  // One minute past the renewal point at 48min, so the next caller has to renew.
  advance(49min);

  std::vector<std::future<Result<Value>>> results;
  for (std::size_t i = 0; i < 200; ++i) {
    results.push_back(asio::co_spawn(loops.Next(), cache->GetWithContext(), asio::use_future));
  }
  for (auto& r : results) {
    // The wait is bounded so that callers blocking the loops they run on show up as a failure, not
    // as a test that hangs.
    ASSERT_EQ(r.wait_for(20s), std::future_status::ready) << "callers deadlocked";
    auto v = r.get();
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->AccessKeyID, "key-2");
  }
  // One request for the first value and one for all 200 callers after the expiry.
  EXPECT_EQ(calls_.load(), 2);
}

// The factory is given no client, so the call can only work through the default context. Of the
// two policies "a" and "b" the later one is sent.
TEST_F(STSLoopback, NewLDAPIdentityAppliesOptionsInOrder) {
  auto cache = NewLDAPIdentity(
      endpoint_, "bob", "pw",
      {LDAPIdentityPolicyOpt("a"), LDAPIdentityExpiryOpt(1h), LDAPIdentityPolicyOpt("b")});
  ASSERT_TRUE(cache.has_value());
  SetDefaultCredContext({client_, ""});
  auto v = rt_.run((*cache)->GetWithContext());
  SetDefaultCredContext({});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(seen().back().body,
            "Action=AssumeRoleWithLDAPIdentity&DurationSeconds=3600&LDAPPassword=pw"
            "&LDAPUsername=bob&Policy=b&Version=2011-06-15");
}

// Starts from two equal providers and changes one field at a time; each change alone must make
// them unequal.
TEST(LDAPIdentity, Equals) {
  const auto make = [] {
    LDAPIdentity p;
    p.STSEndpoint = "https://sts:9000";
    p.LDAPUsername = "u";
    p.LDAPPassword = "p";
    p.Policy = "{}";
    p.RequestedExpiry = 1h;
    return p;
  };
  const LDAPIdentity base = make();
  EXPECT_TRUE(base.Equals(make()));
  const std::function<void(LDAPIdentity&)> changes[] = {
      [](LDAPIdentity& p) { p.STSEndpoint = "https://other:9000"; },
      [](LDAPIdentity& p) { p.LDAPUsername = "v"; },
      [](LDAPIdentity& p) { p.LDAPPassword = "q"; },
      [](LDAPIdentity& p) { p.Policy = ""; },
      [](LDAPIdentity& p) { p.RequestedExpiry = 2h; },
      [](LDAPIdentity& p) { p.TokenRevokeType = "All"; },
      [](LDAPIdentity& p) {
        // Static, so that the loop outlives the client made on it, which lives on in the changed
        // provider after this function returns.
        static asio::io_context ioc;
        p.Client = http::Client::New(ioc, {}).value();
      },
      // What a retrieval does to the expiry.
      [](LDAPIdentity& p) { p.expiry.SetExpiration(t0, -1ns); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    LDAPIdentity changed = make();
    changes[i](changed);
    // Checked in both directions, since a comparison that looked at one side only could pass one
    // of them.
    EXPECT_FALSE(base.Equals(changed));
    EXPECT_FALSE(changed.Equals(base));
  }
  // A provider of another type is unequal even though it holds the same user and password as its
  // keys.
  EXPECT_FALSE(base.Equals(Static(Value{"u", "p", "", Time{}, SignatureType::V4})));
}

// Accepts a full date and time with "T", an optional fraction and either "Z" or an offset with a
// colon; trailing text, hour 24 and 29 February outside a leap year are refused. The range is
// checked after the offset is applied: 01:47:16+02:00 on 12 April 2262 is 23:47:16 UTC the day
// before and still fits. One nanosecond beyond either limit is refused rather than wrapped.
TEST(LDAPIdentity, ParseRFC3339) {
  const struct {
    std::string text;
    std::optional<Time> want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", t0},
      {"2023-11-14T23:13:20.5+01:00", t0 + 500ms},
      {"2023-11-14T21:13:20.123456789-01:00", t0 + 123456789ns},
      {"2024-02-29T00:00:00Z",
       Time(std::chrono::sys_days(std::chrono::year(2024) / std::chrono::February / 29)
                .time_since_epoch())},
      {"", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20z", std::nullopt},
      {"2023-02-29T22:13:20Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      // Only the years that nanoseconds in 64 bits reach.
      {"2262-04-11T23:47:16.854775807Z", Time::max()},
      {"1677-09-21T00:12:43.145224192Z", Time::min()},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-12T01:47:16+02:00", Time(std::chrono::seconds(9223372036))},
      {"1015-01-02T03:04:05.123+01:00", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    // Stops here when only one side has a value, so the parsed time is read below only when there
    // is one.
    ASSERT_EQ(t.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*t, *c.want);
    }
  }
}

}  // namespace
}  // namespace tarvel::credentials
