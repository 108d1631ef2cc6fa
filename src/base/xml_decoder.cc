/*
 * Builds an element tree from XML text with expat. DecodeXMLElement feeds the text in pieces, and
 * the callbacks share one Builder: onStart adds an element under the innermost open one, onText
 * fills it, and onEnd closes it and stops the parser once the root is closed. CheckXMLName lets a
 * caller verify which element it got.
 */
#include "base/xml_decoder.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace tarvel {

namespace {

// Cannot occur in XML text, so it cannot occur in a namespace name either.
constexpr char nsSeparator = '\x01';
// The documents read here are four levels deep; deeper elements need no storage, and a
// bounded tree cannot exhaust the stack when it is destroyed.
constexpr std::size_t maxKeptDepth = 16;

// The pointers in open stay valid because an element's Children grows only while that element is
// the innermost open one, when none of its children is open.
struct Builder {
  XML_Parser parser = nullptr;
  XMLElement root;
  std::vector<XMLElement*> open;  // kept elements from the root down
  std::size_t depth = 0;          // all open elements, kept or not
  bool done = false;
};

void splitName(const char* name, XMLElement& e) {
  const std::string_view n(name);
  const auto sep = n.rfind(nsSeparator);
  if (sep == std::string_view::npos) {
    e.Local = n;
  } else {
    e.Space = n.substr(0, sep);
    e.Local = n.substr(sep + 1);
  }
}

void XMLCALL onStart(void* data, const char* name, const char**) {
  auto* b = static_cast<Builder*>(data);
  // Counted even when the element is not kept, so that onEnd can match it: at level 17 depth is 17
  // while open stays at 16 entries.
  ++b->depth;
  if (b->depth > maxKeptDepth) return;
  XMLElement* e = nullptr;
  if (b->open.empty()) {
    e = &b->root;
  } else {
    e = &b->open.back()->Children.emplace_back();
  }
  splitName(name, *e);
  b->open.push_back(e);
}

void XMLCALL onEnd(void* data, const char*) {
  auto* b = static_cast<Builder*>(data);
  if (b->depth <= maxKeptDepth) b->open.pop_back();
  if (--b->depth == 0) {
    b->done = true;
    // Stopping makes XML_Parse return an error status; done tells that apart from a real error.
    XML_StopParser(b->parser, XML_FALSE);
  }
}

void XMLCALL onText(void* data, const char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  // Expat may split one run of text over several calls, hence the append. Inside an element that
  // is not kept, depth exceeds open.size() and the text is dropped.
  if (b->depth == b->open.size() && !b->open.empty()) {
    b->open.back()->Text.append(s, static_cast<std::size_t>(len));
  }
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

Result<XMLElement> DecodeXMLElement(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, nsSeparator));
  if (!parser) return MakeError("xml: cannot create a parser");
  Builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);

  constexpr std::size_t piece = 1 << 20;  // XML_Parse takes an int length
  // Runs at least once, so that even empty text gets a final call. A text of 2.5 MiB takes up to
  // three calls, the third marked last.
  do {
    const std::size_t n = std::min(piece, text.size());
    const bool last = n == text.size();
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
      if (b.done) break;
      const XML_Error code = XML_GetErrorCode(parser.get());
      return MakeError("xml: %s at line %d, column %d", XML_ErrorString(code),
                       static_cast<std::uint64_t>(XML_GetCurrentLineNumber(parser.get())),
                       static_cast<std::uint64_t>(XML_GetCurrentColumnNumber(parser.get())));
    }
    text.remove_prefix(n);
  } while (!text.empty() && !b.done);
  if (!b.done) return MakeError("xml: no element found");
  // A member is not moved implicitly on return; without the move the whole tree would be copied.
  return std::move(b.root);
}

Result<void> CheckXMLName(const XMLElement& e, std::string_view local,
                          std::optional<std::string_view> space) {
  if (e.Local != local) {
    return MakeError("xml: expected element <%s> but have <%s>", local, e.Local);
  }
  if (space && e.Space != *space) {
    if (e.Space.empty()) {
      return MakeError("xml: expected element <%s> in namespace %q but have no namespace", local,
                       *space);
    }
    return MakeError("xml: expected element <%s> in namespace %q but have %q", local, *space,
                     e.Space);
  }
  return {};
}

}  // namespace tarvel
