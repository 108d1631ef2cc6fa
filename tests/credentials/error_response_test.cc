/*
 * Checks how XML error documents become error structs and then error text. There are two shapes:
 * the STS one, whose root must be ErrorResponse in the STS namespace, and the S3 one, whose root
 * is Error in whatever namespace. The decoding tests hand a literal document to a decoder and
 * compare the decoded fields or the message of the failure. The text rules are tested apart from
 * XML, on structs filled by hand.
 */
#include "credentials/error_response.h"

#include <gtest/gtest.h>

namespace tarvel::credentials {
namespace {

// A non-empty Message is the whole text and the code is left out. With an empty Message the text
// is built around Code, even when that is empty too.
TEST(ErrorText, MessageElseCode) {
  const struct {
    std::string code, message, text;
  } cases[] = {
      {"AccessDenied", "Access denied", "Access denied"},
      {"AccessDenied", "", "Error response code AccessDenied."},
      {"", "", "Error response code ."},
  };
  for (const auto& c : cases) {
    ErrorResponse sts;
    sts.STSError.Code = c.code;
    sts.STSError.Message = c.message;
    EXPECT_EQ(sts.message(), c.text);
    EXPECT_EQ(sts.AsError().message(), c.text);
    S3Error s3;
    s3.Code = c.code;
    s3.Message = c.message;
    EXPECT_EQ(s3.message(), c.text);
    EXPECT_EQ(s3.AsError().message(), c.text);
  }
}

TEST(DecodeErrorResponse, NamespaceOfRootIsChecked) {
  const struct {
    std::string name, xml, error;  // error: a part of the expected text; empty for success
  } cases[] = {
      {"default namespace",
       R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
       R"(<Error><Type>Sender</Type><Code>InvalidParameterValue</Code>)"
       R"(<Message>bad &amp; worse</Message></Error><RequestId>r-1</RequestId></ErrorResponse>)",
       ""},
      {"prefixed namespace",
       R"(<s:ErrorResponse xmlns:s="https://sts.amazonaws.com/doc/2011-06-15/">)"
       R"(<s:Error><s:Type>Sender</s:Type><s:Code>InvalidParameterValue</s:Code>)"
       R"(<s:Message>bad &amp; worse</s:Message></s:Error><s:RequestId>r-1</s:RequestId>)"
       R"(</s:ErrorResponse>)",
       ""},
      {"children in other namespaces",
       R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
       R"(<Error xmlns="urn:x"><Type>Sender</Type><Code>InvalidParameterValue</Code>)"
       R"(<Message>bad <i>ignored</i>&amp; worse</Message><Extra/></Error>)"
       R"(<RequestId xmlns="">r-1</RequestId></ErrorResponse> trailing <unclosed)",
       ""},
      {"other namespace", R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-16/"/>)",
       "namespace \"https://sts.amazonaws.com/doc/2011-06-15/\" but have "
       "\"https://sts.amazonaws.com/doc/2011-06-16/\""},
      {"no namespace", "<ErrorResponse><Error><Code>X</Code></Error></ErrorResponse>",
       "but have no namespace"},
      {"other root", R"(<Error xmlns="https://sts.amazonaws.com/doc/2011-06-15/"/>)",
       "expected element <ErrorResponse> but have <Error>"},
      {"empty", "", "no element found"},
      {"white space only", " \n", "no element found"},
      {"truncated", R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>)",
       "xml: "},
      {"not xml", "Internal Server Error", "xml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeErrorResponse(c.xml);
    // Failures are matched by a fragment, so that rows which expect only "xml: " do not depend on
    // the wording that follows it.
    if (!c.error.empty()) {
      ASSERT_TRUE(got.has_error());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->STSError.Type, "Sender");
    EXPECT_EQ(got->STSError.Code, "InvalidParameterValue");
    // In the third case the text on both sides of the nested element is joined, "bad " + "&
    // worse", and the text inside it is dropped.
    EXPECT_EQ(got->STSError.Message, "bad & worse");
    // The third case gets here although unclosed markup follows the root: what comes after the
    // closing root tag does not matter.
    EXPECT_EQ(got->RequestID, "r-1");
  }
}

TEST(DecodeS3Error, RootInAnyNamespace) {
  const std::string fields =
      "<Code>NoSuchKey</Code><Message>gone</Message><BucketName>b</BucketName><Key>k/1</Key>"
      "<Resource>/b/k/1</Resource><RequestId>r</RequestId><HostId>h</HostId>"
      "<Region>eu-1</Region><Server>srv</Server><StatusCode>404</StatusCode>";
  for (const std::string open :
       {"<Error>", R"(<Error xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)",
        R"(<Error xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"}) {
    SCOPED_TRACE(open);
    auto got = decodeS3Error(open + fields + "</Error>");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Code, "NoSuchKey");
    EXPECT_EQ(got->Message, "gone");
    EXPECT_EQ(got->BucketName, "b");
    EXPECT_EQ(got->Key, "k/1");
    EXPECT_EQ(got->Resource, "/b/k/1");
    EXPECT_EQ(got->RequestID, "r");
    EXPECT_EQ(got->HostID, "h");
    EXPECT_EQ(got->Region, "eu-1");
    EXPECT_EQ(got->Server, "srv");
    // The document says 404 but the field stays 0: StatusCode is not filled from the XML.
    EXPECT_EQ(got->StatusCode, 0);
  }

  // The namespace is free here but the root name is not, so an STS document is refused.
  auto other =
      decodeS3Error(R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"/>)");
  ASSERT_TRUE(other.has_error());
  EXPECT_EQ(other.error().message(), "xml: expected element <Error> but have <ErrorResponse>");
}

// The tags are balanced and 200000 levels deep. The root name is already wrong, so the ordinary
// error is expected; a decoder that ran out of stack on the way would end the test process
// instead.
TEST(DecodeS3Error, DeepNestingIsSafe) {
  std::string xml;
  for (int i = 0; i < 200000; ++i) xml += "<a>";
  for (int i = 0; i < 200000; ++i) xml += "</a>";
  auto got = decodeS3Error(xml);
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().message(), "xml: expected element <Error> but have <a>");
}

}  // namespace
}  // namespace tarvel::credentials
