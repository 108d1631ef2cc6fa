// The error documents of STS and S3 endpoints, and the error texts they yield.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvel::credentials {

// The XML namespace of STS documents (API version 2011-06-15).
inline constexpr std::string_view stsNamespace = "https://sts.amazonaws.com/doc/2011-06-15/";

// An STS error document: root "ErrorResponse" in the STS namespace.
struct ErrorResponse {
  struct {
    std::string Type;
    std::string Code;
    std::string Message;
  } STSError;
  std::string RequestID;

  // Message, else "Error response code <Code>.".
  std::string message() const;
  tarvel::Error AsError() const { return tarvel::Error::FromText(message()); }
};

// An S3 error document: root "Error" in any namespace.
struct S3Error {
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string Key;
  std::string Resource;
  std::string RequestID;
  std::string HostID;
  std::string Region;
  std::string Server;
  int StatusCode = 0;  // the HTTP status; never read from the document

  // Message, else "Error response code <Code>.".
  std::string message() const;
  tarvel::Error AsError() const { return tarvel::Error::FromText(message()); }
};

// Decode the first element of the text; another root element, or for ErrorResponse a root in
// another namespace or in none, is an error. Elements not named here are ignored.
Result<ErrorResponse> decodeErrorResponse(std::string_view text);
Result<S3Error> decodeS3Error(std::string_view text);

}  // namespace tarvel::credentials
