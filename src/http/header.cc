#include "http/header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/ascii.h"

namespace tarvel::http {
namespace {

// Per byte: 0 for a byte that cannot be in a name, else the byte in upper case (index 0) or
// lower case (index 1).
constexpr std::array<std::array<char, 256>, 2> kNameCase = [] {
  std::array<std::array<char, 256>, 2> t{};
  auto token = [&](int c, int upper, int lower) {
    t[0][c] = static_cast<char>(upper);
    t[1][c] = static_cast<char>(lower);
  };
  for (int c = 'a'; c <= 'z'; ++c) token(c, c - 'a' + 'A', c);
  for (int c = 'A'; c <= 'Z'; ++c) token(c, c, c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) token(c, c, c);
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token(static_cast<unsigned char>(c), c, c);
  return t;
}();

// Copies a name in canonical form, or as it is when a byte of it cannot be in a name. One
// pass: most names are canonical already or nearly.
void copyCanonical(char* dst, std::string_view name) {
  bool lower = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = kNameCase[lower][static_cast<unsigned char>(name[i])];
    if (c == 0) {
      std::memcpy(dst, name.data(), name.size());
      return;
    }
    dst[i] = c;
    lower = c != '-';
  }
}

// The first block stays within the sizes malloc keeps per thread (tcache: up to 1032-byte
// chunks) and holds a usual request head, the fields the signer adds included.
constexpr std::size_t kFirstBlock = 1008;
constexpr std::uint32_t kFirstFields = 12;

// First blocks a thread has given back, for its next heads: a kept connection's requests
// and answers take and give back one each. Not under AddressSanitizer, which would then miss
// a view that outlives its header.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSpareBlocks = 0;
#else
constexpr int kSpareBlocks = 4;
#endif
// Freed when the thread ends.
struct SpareBlocks {
  void* blocks[kSpareBlocks + 1];
  int count = 0;
  ~SpareBlocks() {
    while (count > 0) ::operator delete(blocks[--count]);
  }
};
thread_local SpareBlocks tSpare;

void* takeBlock(std::size_t size) {
  if (size == kFirstBlock && tSpare.count > 0) return tSpare.blocks[--tSpare.count];
  return ::operator new(size);
}

void giveBlock(void* p, std::size_t size) {
  if (size == kFirstBlock && tSpare.count < kSpareBlocks) {
    tSpare.blocks[tSpare.count++] = p;
    return;
  }
  ::operator delete(p);  // clang declares the sized form only with -fsized-deallocation
}

}  // namespace

struct Header::Block {
  Block* prev;
  std::size_t size;  // bytes, this header included
};

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  copyCanonical(out.data(), name);
  return out;
}

Header::Header(const Header& other) {
  if (other.count_ == 0) return;
  std::size_t text = 0;
  for (const Field& f : other.Fields()) text += f.name.size() + f.value.size();
  grow(std::max(other.count_, kFirstFields), text);
  for (const Field& f : other.Fields()) append(f.name, f.value, false);
}

Header& Header::operator=(const Header& other) {
  if (this != &other) *this = Header(other);
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::exchange(other.fields_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      cap_(std::exchange(other.cap_, 0)),
      text_(std::exchange(other.text_, nullptr)),
      textLeft_(std::exchange(other.textLeft_, 0)),
      blocks_(std::exchange(other.blocks_, nullptr)) {}

Header& Header::operator=(Header&& other) noexcept {
  if (this != &other) {
    release();
    fields_ = std::exchange(other.fields_, nullptr);
    count_ = std::exchange(other.count_, 0);
    cap_ = std::exchange(other.cap_, 0);
    text_ = std::exchange(other.text_, nullptr);
    textLeft_ = std::exchange(other.textLeft_, 0);
    blocks_ = std::exchange(other.blocks_, nullptr);
  }
  return *this;
}

Header::~Header() { release(); }

void Header::release() {
  while (blocks_ != nullptr) {
    Block* prev = blocks_->prev;
    giveBlock(blocks_, blocks_->size);
    blocks_ = prev;
  }
  fields_ = nullptr;
  count_ = cap_ = 0;
  text_ = nullptr;
  textLeft_ = 0;
}

void Header::Clear() { release(); }

std::size_t Header::Footprint() const {
  std::size_t n = 0;
  for (const Block* b = blocks_; b != nullptr; b = b->prev) n += b->size;
  return n;
}

void Header::grow(std::uint32_t fields, std::size_t text) {
  static_assert(sizeof(Block) % alignof(Field) == 0);
  const std::size_t fieldBytes = std::size_t{fields} * sizeof(Field);
  const std::size_t size = std::max(blocks_ == nullptr ? kFirstBlock : 2 * blocks_->size,
                                    sizeof(Block) + fieldBytes + text);
  auto* b = static_cast<Block*>(takeBlock(size));
  b->prev = blocks_;
  b->size = size;
  auto* moved = reinterpret_cast<Field*>(b + 1);
  std::uninitialized_copy_n(fields_, count_, moved);
  blocks_ = b;
  fields_ = moved;
  cap_ = fields;
  text_ = reinterpret_cast<char*>(moved + fields);
  textLeft_ = size - sizeof(Block) - fieldBytes;
}

char* Header::put(std::string_view s) {
  if (textLeft_ < s.size()) grow(std::max(cap_, kFirstFields), s.size());
  char* p = text_;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  text_ += s.size();
  textLeft_ -= s.size();
  return p;
}

void Header::append(std::string_view name, std::string_view value, bool canonical) {
  if (count_ == cap_ || textLeft_ < name.size() + value.size()) {
    grow(count_ < cap_ ? cap_ : std::max(kFirstFields, 2 * cap_), name.size() + value.size());
  }
  // Growing keeps the old blocks, which name or value may be views of.
  char* n = text_;
  if (canonical) {
    copyCanonical(n, name);
    text_ += name.size();
    textLeft_ -= name.size();
  } else {
    put(name);
  }
  const char* v = put(value);
  new (fields_ + count_++) Field{{n, name.size()}, {v, value.size()}};
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : Fields()) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_, fields_ + count_,
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  std::uint32_t i = 0;
  while (i < count_ && !EqualFold(fields_[i].name, name)) ++i;
  if (i == count_) {
    Add(name, value);
    return;
  }
  // The old value stays where it is, for whoever still looks at it.
  const char* v = put(value);
  fields_[i].value = {v, value.size()};
  // Later values of the same name go; the first keeps its place.
  std::uint32_t kept = i + 1;
  for (std::uint32_t j = i + 1; j < count_; ++j) {
    if (!EqualFold(fields_[j].name, name)) fields_[kept++] = fields_[j];
  }
  count_ = kept;
}

void Header::Add(std::string_view name, std::string_view value) {
  append(name, value, true);
}

void Header::AddVerbatim(std::string_view name, std::string_view value) {
  append(name, value, false);
}

void Header::Del(std::string_view name) {
  DelIf([&](std::string_view n) { return EqualFold(n, name); });
}

std::optional<UnderscoreAlias> FindUnderscoreAlias(
    const Header& header, const std::function<bool(std::string_view)>& matches) {
  for (const auto& f : header.Fields()) {
    if (f.name.find('_') == std::string_view::npos) continue;
    std::string dashed(f.name);
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (matches(dashed)) return UnderscoreAlias{std::string(f.name), CanonicalHeaderKey(dashed)};
  }
  return std::nullopt;
}

}  // namespace tarvel::http
