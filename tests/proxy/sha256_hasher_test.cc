/*
 * Checks through digests and state addresses that SHA-256 hashers borrow their states from a pool.
 * Digests show that a state starts out empty, and addresses show which hasher holds which state.
 * Close ends the borrow, and what the next newSHA256Hasher gets depends on what was closed before,
 * so the tests close every hasher they take.
 */
#include "proxy/sha256_hasher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include "http/message.h"
#include "signer/request_signature_streaming.h"

namespace tarvel::proxy {
namespace {

std::string sumHex(signer::Hasher& h) {
  std::string d;
  h.Sum(d);
  return signer::hexEncode(d);
}

std::string sha256Hex(std::string_view s) { return signer::hexEncode(signer::Sha256Of(s)); }

// The cast is unchecked, so h must be a hashWrapper. The result is null once h has been closed.
const signer::Sha256* stateOf(const signer::Hasher& h) {
  return static_cast<const hashWrapper&>(h).state();
}

TEST(SHA256Hasher, Operations) {
  auto h = newSHA256Hasher();
  EXPECT_EQ(h->Size(), 32u);
  EXPECT_EQ(h->BlockSize(), 64u);
  h->Write("ab");
  EXPECT_EQ(sumHex(*h), sha256Hex("ab"));
  h->Write("c");  // Sum leaves the state as it was
  std::string prefixed = "p";
  h->Sum(prefixed);
  // Sum appends to its argument: "p" stays in front and the 32 digest bytes follow it.
  EXPECT_EQ(prefixed.substr(0, 1), "p");
  EXPECT_EQ(signer::hexEncode(std::string_view(prefixed).substr(1)), sha256Hex("abc"));
  h->Reset();
  EXPECT_EQ(sumHex(*h), signer::kEmptySHA256);
  h->Close();
}

TEST(SHA256Hasher, UploadsNeverShareAState) {
  auto a = newSHA256Hasher();
  auto b = newSHA256Hasher();
  EXPECT_NE(stateOf(*a), stateOf(*b));
  a->Write("one");
  b->Write("two");
  EXPECT_EQ(sumHex(*a), sha256Hex("one"));
  EXPECT_EQ(sumHex(*b), sha256Hex("two"));

  // A second Close must not put the state back twice, or two later uploads would share it.
  a->Close();
  a->Close();
  EXPECT_EQ(stateOf(*a), nullptr);
  // b still holds its own state here. Had the two closes queued a's state twice, c and d would
  // both get it.
  auto c = newSHA256Hasher();
  auto d = newSHA256Hasher();
  EXPECT_NE(stateOf(*c), stateOf(*d));
  for (auto* h : {b.get(), c.get(), d.get()}) h->Close();
}

TEST(SHA256Hasher, StatesReturnReset) {
  auto a = newSHA256Hasher();
  // Kept only to compare addresses; after Close the state may belong to another hasher.
  const signer::Sha256* state = stateOf(*a);
  a->Write("left over");
  a->Close();
  // The pool hands out what came back last; it must come back clean.
  auto b = newSHA256Hasher();
  EXPECT_EQ(stateOf(*b), state);
  EXPECT_EQ(sumHex(*b), signer::kEmptySHA256);
  b->Close();
}

// A streaming upload borrows its state until its body is closed, and returns it once.
TEST(SHA256Hasher, StreamingUploadReturnsItsState) {
  http::Request req;
  req.method = "PUT";
  req.url = boost::urls::parse_uri("https://s3.example.com/b/k").value();
  req.body = std::make_unique<http::StringBody>(std::string(70000, 'z'));
  auto hasher = newSHA256Hasher();
  const signer::Sha256* state = stateOf(*hasher);
  signer::StreamingSignV4(req,
                          {.accessKeyID = "AKID",
                           .secretAccessKey = "secret",
                           .region = "r",
                           .time = signer::Clock::now()},
                          70000, std::move(hasher));
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto [body, ec] = co_await http::ReadAll(*req.body);
        EXPECT_FALSE(ec);
        // By now the body yields the signed framing, so its length must match the contentLength
        // declared for it, not 70000.
        EXPECT_EQ(static_cast<std::int64_t>(body.size()), req.contentLength);
        co_await req.body->Close();
        co_await req.body->Close();
      },
      [](std::exception_ptr e) {
        // Without the rethrow, an exception inside the coroutine would be lost; this way it leaves
        // ioc.run() and fails the test.
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  auto a = newSHA256Hasher();
  auto b = newSHA256Hasher();
  EXPECT_EQ(stateOf(*a), state);
  EXPECT_EQ(sumHex(*a), signer::kEmptySHA256);
  // Shows that the second Close on the body did not return the state again.
  EXPECT_NE(stateOf(*b), state);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace tarvel::proxy
