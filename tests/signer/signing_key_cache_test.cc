// The signing-key cache across rotations of the secret: the right keys, and no secret left in
// memory that goes back to the allocator. Memory given back is searched for the secret, so this
// binary's operator new and delete are replaced (they only search on a thread that asks);
// not under AddressSanitizer, which owns the allocator: there only the keys are checked.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "base/format.h"
#include "signer/request_signature_v4.h"
#include "signer_testing.h"

namespace {

thread_local std::string_view tSearchedSecret;  // empty: freed memory is not searched
std::atomic<int> freedWithSecret{0};

[[maybe_unused]] void search(void* p, std::size_t n) {
  const std::string_view s = tSearchedSecret;
  if (p != nullptr && !s.empty() && memmem(p, n, s.data(), s.size()) != nullptr) {
    ++freedWithSecret;
  }
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) search(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  search(p, n);
  std::free(p);
}
#endif

namespace tarvel::signer {
namespace {


// The derivation AWS publishes.
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr std::string_view kKey =
    "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d";
constexpr std::string_view kDay = "20120215";

// What the key signs: the derived key's own bytes are not kept, only its HMAC states.
std::string keyOf(std::string_view secret) {
  return testing::Probe(SigningKey(secret, kDay, "us-east-1", "iam"));
}

TEST(SigningKeyCache, RotationGivesRightKeysAndLeavesNoSecretInFreedMemory) {
  std::string first, rotatedBack;
  std::thread([&] {
    tSearchedSecret = kSecret;
    first = keyOf(kSecret);
    // Longer secrets, more than the cache holds: every entry's text grows, giving back the
    // memory it had, and the first secret is pushed out.
    for (char c = 'a'; c < 'h'; ++c) {
      const std::string other(kSecret.size() + 20 + static_cast<std::size_t>(c), c);
      EXPECT_NE(keyOf(other), first);
    }
    rotatedBack = keyOf(kSecret);
    EXPECT_EQ(keyOf(kSecret), rotatedBack);  // now from the cache
  }).join();                                 // the thread's cache goes at its end
  const std::string published = testing::Probe(HmacSha256Key(testing::Unhex(kKey)));
  EXPECT_EQ(first, published);
  EXPECT_EQ(rotatedBack, published);
  EXPECT_EQ(freedWithSecret.load(), 0);
}

}  // namespace
}  // namespace tarvel::signer
