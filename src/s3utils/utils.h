// S3 path encoding for the canonical request, and recognition of S3 Express regional
// endpoints (which sign with the service "s3express").
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

namespace tarvel::s3utils {

// The canonical URI of a decoded S3 path: every byte but ASCII letters, digits, "-", "_", ".",
// "~" and "/" percent-encoded once (upper-case hex), invalid UTF-8 as U+FFFD. Nothing is
// normalised: dot segments, repeated and trailing slashes stay.
std::string EncodePath(std::string_view path);

// Whether the endpoint's host (port and IPv6 brackets dropped) is
// "s3express-control.<region>.amazonaws.com", case-sensitively.
bool IsAmazonExpressRegionalEndpoint(boost::urls::url_view endpoint);

}  // namespace tarvel::s3utils
