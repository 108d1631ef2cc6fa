/*
 * Obtains temporary keys by posting an LDAP user name and password to an STS endpoint and reading
 * the XML reply. RetrieveWithCredContext settles the endpoint and the client, encodes the form and
 * passes it to boundedExchange, which runs the request as a separate coroutine and waits for it no
 * longer than a limit. A 200 reply is decoded, sets the renewal time and becomes a V4 value; any
 * other status goes through the STS error decoder and, if that fails, the S3 one. The renewal time
 * is kept between calls under the cache's lock.
 */
#include "credentials/sts_ldap_identity.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/xml_decoder.h"
#include "credentials/error_response.h"
#include "http/client.h"

namespace tarvel::credentials {

namespace {

namespace asio = boost::asio;

constexpr std::size_t maxDecodedBody = 1 << 20;

// What one exchange with the endpoint gave: the status and the first MiB of the body.
struct Fetched {
  int status = 0;
  std::string text;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                            tarvel::Result<Fetched>)>;

// Reads the body to its end, keeping only its first `limit` bytes, so that a long body
// neither holds the connection nor fills memory.
asio::awaitable<std::pair<std::string, http::error_code>> readLimited(http::Body& body,
                                                                      std::size_t limit) {
  std::string kept;
  std::string buf(16384, '\0');
  for (;;) {
    auto r = co_await body.Read(buf);
    // The bytes are taken before the code is examined, so a read that brings both data and the end
    // loses nothing. With a limit of 1,048,576 and full reads of 16,384 bytes, the 64th read fills
    // kept and later bytes are dropped.
    if (kept.size() < limit) kept.append(buf.data(), std::min(r.n, limit - kept.size()));
    if (http::IsEnd(r.ec)) co_return std::pair{std::move(kept), http::error_code()};
    if (r.ec) co_return std::pair{std::string(), r.ec};
  }
}

asio::awaitable<tarvel::Result<Fetched>> exchange(std::shared_ptr<http::Client> client,
                                                  boost::urls::url url, std::string form) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The length must be read before the next line moves the form away.
  req.contentLength = static_cast<std::int64_t>(form.size());
  req.body = std::make_unique<http::StringBody>(std::move(form));
  auto resp = co_await client->Do(req);
  if (!resp) co_return resp.error();
  Fetched f;
  f.status = resp->status;
  if (!resp->body) co_return f;
  auto [text, ec] = co_await readLimited(*resp->body, maxDecodedBody);
  // Closed before the read error is looked at, so the body is closed on both paths.
  co_await resp->body->Close();
  if (ec) co_return MakeError("read STS response: %s", ec.message());
  f.text = std::move(text);
  co_return f;
}

// Whole seconds read as such: 10000 ms gives "10s", 1500 ms gives "1500ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return Format("%ds", static_cast<std::int64_t>(d.count() / 1000));
  return Format("%dms", static_cast<std::int64_t>(d.count()));
}

// Runs the exchange apart from the caller, so that the caller's end does not cancel it, and
// gives up waiting after `limit`; the exchange is then asked to stop.
asio::awaitable<tarvel::Result<Fetched>> boundedExchange(std::shared_ptr<http::Client> client,
                                                         boost::urls::url url, std::string form,
                                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  // The exchange and the later emit share this strand, because a cancellation signal must not be
  // emitted while another thread works with its slot.
  const auto strand = asio::make_strand(ex);
  // Room for one result lets the exchange deliver without a receiver, either before the wait below
  // has begun or after it was given up. The completion handler shares ownership, so the channel
  // outlives this coroutine if need be.
  auto done = std::make_shared<Channel>(ex, 1);
  // Shared because the exchange's slot refers to the signal and can still be in use after this
  // coroutine has returned on a timeout.
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, exchange(std::move(client), std::move(url), std::move(form)),
                 asio::bind_cancellation_slot(
                     stop->slot(), [done, stop](std::exception_ptr e, tarvel::Result<Fetched> r) {
                       // An exception becomes an ordinary error result, so the waiting caller is
                       // answered at once and does not sit out the limit.
                       if (e) r = MakeError("STS request failed");
                       done->try_send(boost::system::error_code(), std::move(r));
                     }));

  asio::steady_timer timer(ex, limit);
  // Whichever operation finishes first cancels the other. Index 0 is the channel's result, index 1
  // the timer. If the caller itself is cancelled, only this wait ends.
  auto first =
      co_await (done->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (auto* r = std::get_if<0>(&first)) co_return std::move(*r);
  // The emit is posted, not awaited: the timeout is reported at once, while the exchange winds
  // down on its own.
  asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
  co_return MakeError("STS request timed out after %s", describe(limit));
}

// Gives null when no child has that name. The pointer leads into e, so it is valid only as long as
// the parsed document is.
const XMLElement* child(const XMLElement& e, std::string_view local) {
  const XMLElement* found = nullptr;
  for (const XMLElement& c : e.Children) {
    if (c.Local == local) found = &c;  // a repeated element overrides the earlier one
  }
  return found;
}

// Reads exactly n decimal digits from position at; signs, blanks and a text that is too short are
// refused. On failure out may hold part of the number, so callers must not use it.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Reads fixed positions up to the seconds, then an optional fraction, then a required zone. For
// example, 2024-05-01T12:30:00.25+02:00 gives 250,000,000 nanoseconds and an offset of 7200 s, and
// so the instant 10:30:00.25 UTC. Only an upper-case T and Z are accepted.
tarvel::Result<Time> parseRFC3339(std::string_view s) {
  const auto fail = [s] { return MakeError("%q is not an RFC 3339 time", s); };
  int year, month, day, hour, minute, second;
  // digits checks its own bounds, but the separators are indexed directly, so the length test has
  // to precede s[4].
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return fail();
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts 100,000,000 ns and each further one a tenth of that, so ".5" gives
    // 500,000,000. After nine digits the scale is 0, and further digits are accepted without
    // effect.
    std::int64_t scale = 100'000'000;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
    }
    if (at == start) return fail();
  }
  std::chrono::seconds offset{0};
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // The first digits call proves only that the hours are there, so the position of the colon is
    // checked before it is read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[at] == '-') offset = -offset;
    // Steps over sign, hours, colon and minutes, as in "+02:00"; anything left after that is
    // refused below.
    at += 6;
  } else {
    return fail();
  }
  if (at != s.size()) return fail();
  const std::chrono::seconds secs = std::chrono::sys_days(ymd).time_since_epoch() +
                                    std::chrono::hours(hour) + std::chrono::minutes(minute) +
                                    std::chrono::seconds(second) - offset;
  // Nanoseconds in 64 bits reach only the years 1677 to 2262.
  const __int128 ns = static_cast<__int128>(secs.count()) * 1'000'000'000 + nanos;
  if (ns > std::numeric_limits<std::int64_t>::max() ||
      ns < std::numeric_limits<std::int64_t>::min()) {
    return MakeError("%q is outside the years 1677 to 2262", s);
  }
  return Time(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// Absent elements are no error here and leave their fields empty; it is the caller that insists on
// the two keys. If an element is repeated, the last one counts at each level.
tarvel::Result<AssumeRoleWithLDAPResponse> decodeAssumeRoleWithLDAPResponse(std::string_view text) {
  auto root = DecodeXMLElement(text);
  if (!root) return root.error();
  if (auto ok = CheckXMLName(*root, "AssumeRoleWithLDAPIdentityResponse", stsNamespace); !ok) {
    return ok.error();
  }
  AssumeRoleWithLDAPResponse r;
  if (const auto* result = child(*root, "AssumeRoleWithLDAPIdentityResult")) {
    if (const auto* c = child(*result, "Credentials")) {
      auto& creds = r.Session.Credentials;
      if (const auto* e = child(*c, "AccessKeyId")) creds.AccessKey = e->Text;
      if (const auto* e = child(*c, "SecretAccessKey")) creds.SecretKey = e->Text;
      if (const auto* e = child(*c, "SessionToken")) creds.SessionToken = e->Text;
      if (const auto* e = child(*c, "Expiration")) {
        auto t = parseRFC3339(e->Text);
        // An absent expiration leaves the zero time, but one that cannot be read fails the whole
        // document.
        if (!t) return MakeError("expiration %v", t.error());
        creds.Expiration = *t;
      }
    }
    if (const auto* e = child(*result, "SubjectFromToken")) r.Session.SubjectFromToken = e->Text;
  }
  if (const auto* meta = child(*root, "ResponseMetadata")) {
    if (const auto* e = child(*meta, "RequestId")) r.ResponseMetadata.RequestID = e->Text;
  }
  return r;
}

std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  // Sorting by name makes the body independent of the order in which fields were added; the stable
  // sort keeps repeated names in their given order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Unreserved characters as they are, a space as "+", the rest as upper-case escapes.
  const auto escape = [](std::string& out, std::string_view s) {
    // The value "a b&c" becomes "a+b%26c". A literal plus becomes "%2B", so it stays distinct from
    // a space.
    boost::urls::encode(s, boost::urls::unreserved_chars, {/*space_as_plus=*/true},
                        boost::urls::string_token::append_to(out));
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    escape(out, name);
    out += '=';
    escape(out, value);
  }
  return out;
}

boost::asio::awaitable<tarvel::Result<Value>> LDAPIdentity::RetrieveWithCredContext(
    const CredContext* ctx) {
  // Held for the whole call: the default context may be replaced meanwhile.
  const auto defaultCtx = DefaultCredContext();
  if (ctx == nullptr) ctx = defaultCtx.get();

  // The provider's own endpoint wins over the context's. A context passed with an empty endpoint
  // does not fall back to the default context, unlike the client below.
  const std::string& endpoint = !STSEndpoint.empty() ? STSEndpoint : ctx->Endpoint;
  if (endpoint.empty()) co_return MakeError("STS endpoint unknown");
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) co_return MakeError("%s", parsed.error().message());

  std::vector<std::pair<std::string, std::string>> fields = {
      {"Action", "AssumeRoleWithLDAPIdentity"},
      {"Version", "2011-06-15"},
      {"LDAPUsername", LDAPUsername},
      {"LDAPPassword", LDAPPassword},
  };
  if (!Policy.empty()) fields.emplace_back("Policy", Policy);
  // Zero leaves the field out. Fractions are cut off: 90.5 s is sent as 90.
  if (RequestedExpiry != std::chrono::nanoseconds::zero()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(RequestedExpiry);
    fields.emplace_back("DurationSeconds", Format("%d", static_cast<std::int64_t>(secs.count())));
  }
  if (!TokenRevokeType.empty()) fields.emplace_back("TokenRevokeType", TokenRevokeType);

  // The provider's client comes first, then the one of the caller's context, then the default one,
  // so a context may carry just an endpoint.
  std::shared_ptr<http::Client> client = Client;
  if (!client) client = ctx->Client;
  if (!client) client = defaultCtx->Client;
  if (!client) co_return MakeError("STS request: no HTTP client");

  // The parsed URL is only a view of the endpoint text. It is copied into an owning url, because
  // the exchange can outlive this call after a timeout.
  auto fetched = co_await boundedExchange(std::move(client), boost::urls::url(*parsed),
                                          encodeForm(std::move(fields)), RequestTimeout);
  if (!fetched) co_return fetched.error();

  if (fetched->status == 200) {
    auto doc = decodeAssumeRoleWithLDAPResponse(fetched->text);
    if (!doc) co_return doc.error();
    const auto& c = doc->Session.Credentials;
    // Without keys the request would go out unsigned: that is a failure, not a success.
    if (c.AccessKey.empty() || c.SecretKey.empty()) {
      co_return MakeError("STS response without credentials");
    }
    // The negative window selects the default of 20%: keys valid for an hour are renewed after 48
    // minutes. With the zero time the instant lies in the past, so the next call fetches again.
    // The value returned below carries the true expiration, not the earlier instant.
    expiry.SetExpiration(c.Expiration, std::chrono::nanoseconds(-1));
    Value v;
    v.AccessKeyID = c.AccessKey;
    v.SecretAccessKey = c.SecretKey;
    v.SessionToken = c.SessionToken;
    v.Expiration = c.Expiration;
    v.SignerType = SignatureType::V4;
    co_return v;
  }

  // The two formats have different root elements, so trying them in turn tells them apart. If
  // neither fits, the error of the S3 decoder is the one returned.
  auto stsErr = decodeErrorResponse(fetched->text);
  if (stsErr) co_return stsErr->AsError();
  auto s3Err = decodeS3Error(fetched->text);
  if (!s3Err) co_return s3Err.error();
  // An S3 error is recast as an STS one, so both reach the caller through the same conversion. The
  // request ID is kept in the struct but is not part of the text.
  ErrorResponse er;
  er.STSError.Code = s3Err->Code;
  er.STSError.Message = s3Err->Message;
  er.RequestID = s3Err->RequestID;
  co_return er.AsError();
}

// Setting or testing the expiry fills the clock, so a provider that has served a retrieval equals
// no other, even one with the same options.
bool LDAPIdentity::Equals(const Provider& other) const {
  const auto* o = dynamic_cast<const LDAPIdentity*>(&other);
  // An unset clock on both means neither expiry instant was ever set: both are the zero time.
  return o != nullptr && !expiry.CurrentTime && !o->expiry.CurrentTime && Client == o->Client &&
         STSEndpoint == o->STSEndpoint && LDAPUsername == o->LDAPUsername &&
         LDAPPassword == o->LDAPPassword && Policy == o->Policy &&
         RequestedExpiry == o->RequestedExpiry && TokenRevokeType == o->TokenRevokeType &&
         RequestTimeout == o->RequestTimeout;
}

LDAPIdentityOpt LDAPIdentityPolicyOpt(std::string policy) {
  // The policy is copied, not moved, so the same option can be applied to several providers.
  return [policy = std::move(policy)](LDAPIdentity& p) { p.Policy = policy; };
}

LDAPIdentityOpt LDAPIdentityExpiryOpt(std::chrono::nanoseconds d) {
  return [d](LDAPIdentity& p) { p.RequestedExpiry = d; };
}

tarvel::Result<std::shared_ptr<Credentials>> NewLDAPIdentity(std::string stsEndpoint,
                                                             std::string ldapUsername,
                                                             std::string ldapPassword,
                                                             std::vector<LDAPIdentityOpt> opts) {
  auto p = std::make_unique<LDAPIdentity>();
  p->STSEndpoint = std::move(stsEndpoint);
  p->LDAPUsername = std::move(ldapUsername);
  p->LDAPPassword = std::move(ldapPassword);
  // Options run last and in order, so they can override the fields set above, and a later option
  // wins over an earlier one.
  for (const auto& opt : opts) opt(*p);
  // Nothing is checked or fetched here: an empty or malformed endpoint shows up as an error of the
  // first retrieval.
  return New(std::move(p));
}

}  // namespace tarvel::credentials
