// Per-request values that a handler hands on to later steps of the same request (the reverse
// proxy's rewrite hook). A key is a text together with its type, so that components that
// choose the same text with key types of their own never see each other's values.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tarvel::http {

class Attributes {
 public:
  template <class Key>
  void Set(const Key& key, std::any value) {
    const std::string_view text(key);
    for (auto& e : entries_) {
      if (*e.type == typeid(Key) && e.key == text) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back({&typeid(Key), std::string(text), std::move(value)});
  }

  // The value under the key when it holds a T; null otherwise.
  template <class T, class Key>
  const T* Get(const Key& key) const {
    const std::string_view text(key);
    for (const auto& e : entries_) {
      if (*e.type == typeid(Key) && e.key == text) return std::any_cast<T>(&e.value);
    }
    return nullptr;
  }

 private:
  struct Entry {
    const std::type_info* type;
    std::string key;
    std::any value;
  };
  std::vector<Entry> entries_;
};

}  // namespace tarvel::http
