/*
 * Turns the XML error documents of STS and S3 endpoints into structs and gives each a readable
 * text. Both decoders parse the text, check the root element, then copy the text of the children
 * they know. Elements that are absent leave empty strings, which is why errorText has to cope with
 * an empty message.
 */
#include "credentials/error_response.h"

#include "base/xml_decoder.h"

namespace tarvel::credentials {

namespace {

// An empty message with the code AccessDenied gives "Error response code AccessDenied."
std::string errorText(const std::string& message, const std::string& code) {
  if (!message.empty()) return message;
  return Format("Error response code %s.", code);
}

}  // namespace

std::string ErrorResponse::message() const { return errorText(STSError.Message, STSError.Code); }

std::string S3Error::message() const { return errorText(Message, Code); }

// Fields match children by local name in any namespace; a repeated element overrides the
// earlier one.
Result<ErrorResponse> decodeErrorResponse(std::string_view text) {
  auto root = DecodeXMLElement(text);
  if (!root) return root.error();
  // Name and namespace must both match. LDAPIdentity relies on this failure to go on to
  // decodeS3Error, which passes nullopt and so accepts any namespace.
  if (auto ok = CheckXMLName(*root, "ErrorResponse", stsNamespace); !ok) return ok.error();
  ErrorResponse r;
  for (const XMLElement& c : root->Children) {
    if (c.Local == "RequestId") {
      r.RequestID = c.Text;
    } else if (c.Local == "Error") {
      for (const XMLElement& f : c.Children) {
        if (f.Local == "Type") r.STSError.Type = f.Text;
        if (f.Local == "Code") r.STSError.Code = f.Text;
        if (f.Local == "Message") r.STSError.Message = f.Text;
      }
    }
  }
  return r;
}

Result<S3Error> decodeS3Error(std::string_view text) {
  auto root = DecodeXMLElement(text);
  if (!root) return root.error();
  if (auto ok = CheckXMLName(*root, "Error", std::nullopt); !ok) return ok.error();
  S3Error r;
  struct Field {
    std::string_view name;
    std::string S3Error::*field;
  };
  // Pairs element names with string members, whose spelling can differ, as with RequestId and
  // RequestID. A further text element needs just a row here.
  static constexpr Field fields[] = {
      {"Code", &S3Error::Code},
      {"Message", &S3Error::Message},
      {"BucketName", &S3Error::BucketName},
      {"Key", &S3Error::Key},
      {"Resource", &S3Error::Resource},
      {"RequestId", &S3Error::RequestID},
      {"HostId", &S3Error::HostID},
      {"Region", &S3Error::Region},
      {"Server", &S3Error::Server},
  };
  for (const XMLElement& c : root->Children) {
    for (const Field& f : fields) {
      if (c.Local == f.name) r.*f.field = c.Text;
    }
  }
  return r;
}

}  // namespace tarvel::credentials
