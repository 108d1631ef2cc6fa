// Targets the gateway refuses instead of forwarding them as some other request. The signer
// writes the query back in canonical form, so whatever it cannot carry over is answered at the
// edge. (A malformed escape never gets this far: the server refuses such a target when it
// parses it.) Under an endpoint with a path of its own, a path must not climb out of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/url/url_view.hpp>

namespace tarvel::proxy {

// Query parameters a request may carry; more are refused rather than signed.
inline constexpr std::size_t kMaxQueryPieces = 10000;

// Why the target cannot be forwarded to the endpoint as it is, in a few words; nothing when
// it can. Keys may hold "." and ".." segments and stores take them literally, so they are only
// refused when the endpoint has a path.
std::optional<std::string> targetRefusal(boost::urls::url_view target,
                                         boost::urls::url_view endpoint);

}  // namespace tarvel::proxy
