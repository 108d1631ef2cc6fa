// Targets the gateway refuses instead of forwarding them as some other request. The signer
// writes the query back in canonical form, so whatever it cannot carry over is answered at the
// edge. (A malformed escape never gets this far: the server refuses such a target when it
// parses it.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

namespace tarvel::proxy {

// Query parameters a request may carry; more are refused rather than signed.
inline constexpr std::size_t kMaxQueryPieces = 10000;

// Why the target cannot be forwarded as it is, in a few words; nothing when it can.
std::optional<std::string> targetRefusal(boost::urls::url_view target);

}  // namespace tarvel::proxy
