// A header set: names kept in canonical capitalisation ("Content-Type", "X-Amz-Date"),
// matched without regard to case, each with an ordered list of values.
#pragma once

#include <functional>
#include <optional>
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

class Header {
 public:
  struct Field {
    std::string name;  // canonical, unless added verbatim
    std::string value;
  };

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
    std::erase_if(fields_, [&](const Field& f) { return pred(std::string_view(f.name)); });
  }

  // Fields in the order they were added; values of one name stay in their order.
  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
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
