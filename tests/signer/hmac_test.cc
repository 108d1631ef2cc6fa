// HMAC-SHA-256 against RFC 4231's vectors: keys shorter than a block, and one longer, which is
// hashed first. A keyed state signs any number of texts, and so does a copy of it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/format.h"
#include "signer/utils.h"

namespace tarvel::signer {
namespace {

struct Vector {
  std::string key, data;
  std::string_view mac;
};

TEST(HmacSha256, Rfc4231Vectors) {
  const Vector vectors[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.data);
    EXPECT_EQ(Hex(asText(HmacSha256(v.key, v.data))), v.mac);
    const HmacSha256Key key(v.key);
    EXPECT_EQ(Hex(asText(key.Sum(v.data))), v.mac);
    EXPECT_EQ(Hex(asText(key.Sum(v.data))), v.mac);  // the state is not used up
    HmacSha256Key copy;
    copy = key;
    EXPECT_EQ(Hex(asText(copy.Sum(v.data))), v.mac);
  }
}

}  // namespace
}  // namespace tarvel::signer
