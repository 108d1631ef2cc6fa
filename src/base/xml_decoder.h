// A small XML reader for the documents of STS and S3 endpoints: the first element of a text
// as a tree, with namespaces resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvel {

struct XMLElement {
  std::string Space;  // namespace name; empty for none
  std::string Local;
  std::string Text;  // character data directly inside, not that of children
  std::vector<XMLElement> Children;
};

// Decodes the first element of the text; what follows it is not read. Elements nested deeper
// than the documents need are checked but not kept.
Result<XMLElement> DecodeXMLElement(std::string_view text);

// Fails unless the element has this local name and, when `space` is given, this namespace
// (given as empty: none).
Result<void> CheckXMLName(const XMLElement& e, std::string_view local,
                          std::optional<std::string_view> space);

}  // namespace tarvel
