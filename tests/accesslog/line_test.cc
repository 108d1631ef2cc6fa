#include "accesslog/line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"

namespace tarvel::accesslog {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// 2026-12-17T15:04:05Z
constexpr std::chrono::sys_seconds kTime{std::chrono::seconds(1797519845)};

// The line must be one JSON object (strictly UTF-8) on one line.
boost::json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1) << Quote(line);
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << ec.message() << ": " << Quote(line);
    return {};
  }
  return v.as_object();
}

TEST(FormatLine, GivesFieldsInOrder) {
  http::RequestRecord r;
  r.time = kTime + 123456789ns;
  r.remoteAddr = "192.0.2.7:53211";
  r.method = "GET";
  r.target = "/bucket/a%20b%2Fc?versionId=v1";
  r.status = 200;
  r.bytesIn = 312;
  r.bytesOut = 1048576;
  r.duration = 1234567ns;
  r.upstream = 800us;
  r.upstreamRequestID = "4442587FB7D0A2F9";

  const std::string line = FormatLine(r);
  EXPECT_EQ(line,
            R"({"time":"2026-12-17T15:04:05.123Z","client":"192.0.2.7:53211","method":"GET",)"
            R"("path":"/bucket/a%20b%2Fc","query":"versionId=v1","status":200,"bytes_in":312,)"
            R"("bytes_out":1048576,"duration_ms":1.234,"upstream_ms":0.800,)"
            R"("request_id":"4442587FB7D0A2F9","reason":""})"
            "\n");
  parseLine(line);
}

TEST(FormatLine, StaysOneValidJSONLineWhateverTheClientSent) {
  using Record = http::RequestRecord;
  const struct {
    std::string name;
    std::function<void(Record&)> set;
    std::string want;  // the fields to compare, as JSON
  } cases[] = {
      {"no head read",
       [](Record& r) {
         r.time = kTime - 1ns;
         r.remoteAddr = "[2001:db8::1]:443";
       },
       R"({"time":"2026-12-17T15:04:04.999Z","client":"[2001:db8::1]:443","method":"",)"
       R"("path":"","query":"","status":0,"upstream_ms":null,"request_id":"","reason":""})"},
      {"refused, no exchange",
       [](Record& r) {
         r.time = {};
         r.method = "PUT";
         r.target = "/b/k?";
         r.status = 403;
         r.duration = 999ns;
         r.reason = "signature \"mismatch\"\tat\\ step 2\n";
       },
       R"({"time":"1970-01-01T00:00:00.000Z","path":"/b/k","query":"","status":403,)"
       R"("duration_ms":0.0,"upstream_ms":null,"reason":"signature \"mismatch\"\tat\\ step 2\n"})"},
      {"quotes, backslashes and control characters",
       [](Record& r) { r.target = "/a\"b\\c\r\n\x01\x1f\x7f/\0z?q=\"\\\x1b"s; },
       R"({"path":"/a\"b\\c\r\n\u0001\u001f\u007f/\u0000z","query":"q=\"\\\u001b"})"},
      {"bytes that are not UTF-8",
       [](Record& r) {
         r.method = "G\xffT";
         r.target = "/caf\xc3\xa9/\xff\xfe/\xc3(/\xed\xa0\x80/\xc0\xaf/\xf4\x90\x80\x80?x=\xe2\x82";
         r.upstreamRequestID = "id\x80";
       },
       R"({"method":"G\ufffdT",)"
       R"("path":"/café/\ufffd\ufffd/\ufffd(/\ufffd\ufffd\ufffd/\ufffd\ufffd/\ufffd\ufffd\ufffd\ufffd",)"
       R"("query":"x=\ufffd\ufffd","request_id":"id\ufffd"})"},
      {"upstream exchange of zero time", [](Record& r) { r.upstream = 0ns; },
       R"({"upstream_ms":0.0})"},
  };
  for (const auto& c : cases) {
    Record record;
    c.set(record);
    const auto got = parseLine(FormatLine(record));
    const auto want = boost::json::parse(c.want);
    for (const auto& [name, value] : want.as_object()) {
      const auto* field = got.if_contains(name);
      ASSERT_NE(field, nullptr) << c.name << ": " << name;
      EXPECT_EQ(*field, value) << c.name << ": " << name;
    }
  }
}

TEST(RedactQuery, RemovesWholeSecretParametersOnly) {
  const struct {
    std::string name;
    std::string in;
    std::string want;
    std::vector<std::string> secrets;  // values that must appear nowhere in a line
  } cases[] = {
      {"presigned SigV4",
       "versionId=3HL4kqtJlcpXroDTDmJ&X-Amz-Algorithm=AWS4-HMAC-SHA256"
       "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20261217%2Fus-east-1%2Fs3%2Faws4_request"
       "&X-Amz-Date=20261217T150405Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
       "&response-content-type=text%2Fplain"
       "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404",
       "versionId=3HL4kqtJlcpXroDTDmJ&response-content-type=text%2Fplain",
       {"AKIAIOSFODNN7EXAMPLE",
        "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"}},
      {"presigned SigV4 with a session token",
       "x-id=GetObject&X-Amz-Security-Token=FwoGZXIvYXdzEBYaDEXAMPLETOKEN%2B%2F%3D"
       "&X-Amz-Credential=ASIAEXAMPLESESSION%2F20261217%2Fus-east-1%2Fs3%2Faws4_request",
       "x-id=GetObject",
       {"FwoGZXIvYXdzEBYaDEXAMPLETOKEN", "ASIAEXAMPLESESSION"}},
      {"presigned SigV2",
       "AWSAccessKeyId=AKIAV2EXAMPLEKEYID&Expires=1797523445"
       "&Signature=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D",
       "Expires=1797523445",
       {"AKIAV2EXAMPLEKEYID", "vjbyPxybdZaNmGa"}},
      {"SSE-C key in the query",
       "partNumber=2&uploadId=VXBsb2FkSUQ"
       "&x-amz-server-side-encryption-customer-algorithm=AES256"
       "&x-amz-server-side-encryption-customer-key=MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY%3D"
       "&x-amz-server-side-encryption-customer-key-MD5=V5euSAs4OO0sIBHETfEa4w%3D%3D",
       "partNumber=2&uploadId=VXBsb2FkSUQ",
       {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlBQkNERUY", "V5euSAs4OO0sIBHETfEa4w"}},
      {"odd case and percent-encoded names",
       "X%2DAmz%2DSignature=sigoddencoded&x-AMZ-credential=credoddcase"
       "&%58-Amz-%53ignature%=siglenient&X-Amz-Signature%zz=sigbadescape&acl",
       "acl",
       {"sigoddencoded", "credoddcase", "siglenient", "sigbadescape"}},
      {"other secret words",
       "prefix=a&Password=hunter2secret&api_key=apikeyvalue&SECRET=plainsecret"
       "&refresh-token=tokenvalue",
       "prefix=a",
       {"hunter2secret", "apikeyvalue", "plainsecret", "tokenvalue"}},
      {"ListObjectsV2 stays readable",
       "list-type=2&continuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2FwmNe&max-keys=100"
       "&prefix=photos%2F2026%2F&start-after=photos%2F2026%2Fa.jpg&delimiter=%2F"
       "&encoding-type=url&fetch-owner=true",
       "list-type=2&continuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2FwmNe&max-keys=100"
       "&prefix=photos%2F2026%2F&start-after=photos%2F2026%2Fa.jpg&delimiter=%2F"
       "&encoding-type=url&fetch-owner=true",
       {}},
      {"uploads and versions listings stay readable",
       "uploads&key-marker=k%201&upload-id-marker=u1&max-uploads=10&Key-Marker=k2"
       "&versions&version-id-marker=v1&x-id=ListObjectVersions",
       "uploads&key-marker=k%201&upload-id-marker=u1&max-uploads=10&Key-Marker=k2"
       "&versions&version-id-marker=v1&x-id=ListObjectVersions",
       {}},
      {"no trace of what was removed",
       "X-Amz-Signature=sigfirst&a=1&&Signature=sigmid&b=c=d&X-Amz-Credential=credlast&",
       "a=1&b=c=d",
       {"sigfirst", "sigmid", "credlast"}},
      {"only secrets", "X-Amz-Signature=onlysig&Signature", "", {"onlysig"}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactQuery(c.in), c.want) << c.name;

    http::RequestRecord record;
    record.target = "/bucket/key?" + c.in;
    const std::string line = FormatLine(record);
    EXPECT_EQ(parseLine(line).at("query").as_string(), c.want) << c.name;
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << secret;
    }
  }
}

}  // namespace
}  // namespace tarvel::accesslog
