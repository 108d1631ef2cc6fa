#include "http/header.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace tarvel::http {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.name, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  // Later values of the same name go; the first keeps its place.
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(16);  // most messages carry fewer fields
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Header::AddVerbatim(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.push_back({std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.name, name); });
}

std::optional<UnderscoreAlias> FindUnderscoreAlias(
    const Header& header, const std::function<bool(std::string_view)>& matches) {
  for (const auto& f : header.Fields()) {
    if (f.name.find('_') == std::string::npos) continue;
    std::string dashed = f.name;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (matches(dashed)) return UnderscoreAlias{f.name, CanonicalHeaderKey(dashed)};
  }
  return std::nullopt;
}

}  // namespace tarvel::http
