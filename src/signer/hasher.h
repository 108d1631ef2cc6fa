// A resettable, closable hash. Streaming signing hashes every chunk through one, borrowed from
// whoever supplied it and handed back by Close.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::signer {

class Hasher {
 public:
  virtual ~Hasher() = default;

  virtual std::size_t BlockSize() const = 0;
  // Releases the hash to its supplier; the holder must not use it afterwards.
  virtual void Close() = 0;
  // Back to the state of a fresh hash.
  virtual void Reset() = 0;
  // Digest length in bytes.
  virtual std::size_t Size() const = 0;
  // Appends to b the digest of everything written since the last Reset; the state is kept.
  virtual void Sum(std::string& b) = 0;
  // Absorbs all of p; hashing cannot fail.
  virtual void Write(std::string_view p) = 0;
};

}  // namespace tarvel::signer
