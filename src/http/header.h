// A header set: names kept in canonical capitalisation ("Content-Type", "X-Amz-Date"),
// matched without regard to case, each with an ordered list of values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::http {

// First letter and every letter after a hyphen upper case, the rest lower case. A name with
// a character that cannot be in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Calls f with each item of a comma-separated field value, blanks around it removed.
template <class F>
void ForEachListItem(std::string_view list, F f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Names and values live in blocks the header owns, the first of them also holding the field
// list: a message's head costs one allocation, not one or two per field. Text is never moved
// or overwritten, so views of names and values (Fields(), Get(), Values()) stay valid until
// the header is cleared, assigned to or destroyed, whatever is added or removed meanwhile.
class Header {
 public:
  struct Field {
    std::string_view name;  // canonical, unless added verbatim
    std::string_view value;
  };

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // The first value, or the empty text.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value after the name's other values.
  void Add(std::string_view name, std::string_view value);
  // The same, keeping the name as written: a response's names reach the client as the
  // upstream wrote them (clients take user metadata keys from them).
  void AddVerbatim(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field whose name pred accepts, in one pass.
  template <class Pred>
  void DelIf(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!pred(fields_[i].name)) fields_[kept++] = fields_[i];
    }
    count_ = static_cast<std::uint32_t>(kept);
  }

  // Fields in the order they were added; values of one name stay in their order.
  std::span<const Field> Fields() const { return {fields_, count_}; }
  bool Empty() const { return count_ == 0; }
  void Clear();

  // Bytes the header holds, its text, field list and what removed fields left behind.
  std::size_t Footprint() const;

 private:
  struct Block;

  // Appends a field, its name in canonical form or as given; name and value may be views of
  // this header's own text.
  void append(std::string_view name, std::string_view value, bool canonical);
  // Copies s after the text so far.
  char* put(std::string_view s);
  // A new block with room for `fields` fields and `text` more bytes. Earlier blocks stay:
  // views of their text remain valid.
  void grow(std::uint32_t fields, std::size_t text);
  void release();

  Field* fields_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t cap_ = 0;
  char* text_ = nullptr;  // free room of the newest block
  std::size_t textLeft_ = 0;
  Block* blocks_ = nullptr;  // newest first
};

// Some servers read `_` in a field name as `-`. The first field written with `_` that, read
// that way, is one `matches` accepts: its name as written and as it would be read (canonical).
struct UnderscoreAlias {
  std::string written;
  std::string readAs;
};
std::optional<UnderscoreAlias> FindUnderscoreAlias(
    const Header& header, const std::function<bool(std::string_view)>& matches);

}  // namespace tarvel::http
