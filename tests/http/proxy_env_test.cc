#include "http/proxy_env.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace tarvel::http {
namespace {

const char* const kHTTP = "http://hp:3128";
const char* const kHTTPS = "http://sp:3129";

// The proxy's text for the target, "" for a direct connection, or "error: ...".
std::string proxyText(const ProxyConfig& c, std::string_view scheme, std::string_view host,
                      std::uint16_t port) {
  auto r = ProxyFor(c, scheme, host, port);
  if (!r) return "error: " + r.error().message();
  return *r ? std::string(r->value().buffer()) : "";
}

TEST(ProxyFor, SchemeChoosesVariable) {
  const ProxyConfig both{kHTTP, kHTTPS, ""};
  EXPECT_EQ(proxyText(both, "http", "s3.example.com", 80), kHTTP);
  EXPECT_EQ(proxyText(both, "https", "s3.example.com", 443), kHTTPS);
  EXPECT_EQ(proxyText(both, "HTTPS", "s3.example.com", 443), kHTTPS);
  EXPECT_EQ(proxyText(both, "ftp", "s3.example.com", 21), "");
  // No falling back on the other scheme's proxy.
  EXPECT_EQ(proxyText({kHTTP, "", ""}, "https", "s3.example.com", 443), "");
  EXPECT_EQ(proxyText({"", kHTTPS, ""}, "http", "s3.example.com", 80), "");
}

TEST(ProxyFor, ProxyValues) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp", "http://proxy.corp"},
      {"10.1.2.3:8080", "http://10.1.2.3:8080"},
      {"[fd00::1]:8080", "http://[fd00::1]:8080"},
      {"https://proxy.corp", "https://proxy.corp"},
      {"HTTP://Proxy.corp:1", "HTTP://Proxy.corp:1"},
      {"http://user:pa%40ss@proxy.corp:3128", "http://user:pa%40ss@proxy.corp:3128"},
      {"socks5://proxy.corp:1080", "socks5://proxy.corp:1080"},
      {"http://", "error: invalid proxy address \"http://\": no host"},
      {"http://proxy corp", "error: invalid proxy address \"http://proxy corp\": "},
      {"proxy:port", "error: invalid proxy address \"proxy:port\": invalid port"},
      {"proxy:65536", "error: invalid proxy address \"proxy:65536\": invalid port"},
      {"proxy:", "http://proxy:"},  // an empty port is the scheme's
  };
  for (const auto& c : cases) {
    const std::string got = proxyText({"", c.value, ""}, "https", "s3.example.com", 443);
    if (std::string_view(c.want).ends_with(": ")) {
      // The parser's reason follows.
      EXPECT_TRUE(got.starts_with(c.want)) << c.value << " gave " << got;
      EXPECT_GT(got.size(), std::string_view(c.want).size()) << "no reason given: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
}

TEST(ProxyFor, NoProxyEntries) {
  const struct {
    const char* noProxy;
    const char* host;
    std::uint16_t port;
    bool direct;
  } cases[] = {
      {"", "s3.example.com", 443, false},
      {"*", "s3.example.com", 443, true},
      {" * ", "10.0.0.1", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "s3.example.com", 443, true},
      {"example.com", "a.b.example.com", 443, true},
      {"example.com", "badexample.com", 443, false},
      {"example.com", "example.com.evil.net", 443, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "s3.example.com", 443, true},
      {"*.example.com", "s3.example.com", 443, true},
      {"s3.example.com", "example.com", 443, false},
      {"EXAMPLE.com", "s3.Example.COM", 443, true},
      {"other.net, example.com ,", "s3.example.com", 443, true},
      {"other.net,,", "s3.example.com", 443, false},
      {"example.com:443", "s3.example.com", 443, true},
      {"example.com:443", "s3.example.com", 8443, false},
      {"example.com:x", "s3.example.com", 443, false},
      {"10.0.0.1", "10.0.0.1", 9000, true},
      {"10.0.0.1", "10.0.0.2", 9000, false},
      {"10.0.0.1:9000", "10.0.0.1", 9000, true},
      {"10.0.0.1:9000", "10.0.0.1", 9001, false},
      {"10.0.0.0/8", "10.200.3.4", 443, true},
      {"10.0.0.0/8", "11.0.0.1", 443, false},
      {"192.168.1.0/23", "192.168.0.200", 443, true},
      {"192.168.1.0/23", "192.168.2.1", 443, false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", 443, true},
      {"fd00::/8", "fd12::5", 443, true},
      {"fd00::/8", "[fd12::5]", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"::/0", "10.0.0.1", 443, false},  // families never mix
      {"10.0.0.0/99", "10.0.0.1", 443, false},
      {"fd12::5", "FD12:0::5", 443, true},
      {"[fd12::5]:443", "fd12::5", 443, true},
      {"[fd12::5]:443", "fd12::5", 80, false},
      {"0.0", "10.0.0.0", 443, false},  // names never match addresses by suffix
  };
  for (const auto& c : cases) {
    const ProxyConfig config{"", kHTTPS, c.noProxy};
    EXPECT_EQ(proxyText(config, "https", c.host, c.port), c.direct ? "" : kHTTPS)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << ':' << c.port;
  }
}

TEST(ProxyFor, LoopbackIsAlwaysDirect) {
  const ProxyConfig config{kHTTP, kHTTPS, ""};
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(proxyText(config, "http", host, 9000), "") << host;
    EXPECT_EQ(proxyText(config, "https", host, 9000), "") << host;
  }
  EXPECT_EQ(proxyText(config, "https", "localhost.example.com", 443), kHTTPS);
  EXPECT_EQ(proxyText(config, "https", "128.0.0.1", 443), kHTTPS);
}

TEST(ProxyFor, BadProxyValueIgnoredWhenDirect) {
  const ProxyConfig config{"", "http://", "example.com"};
  EXPECT_EQ(proxyText(config, "https", "s3.example.com", 443), "");
  EXPECT_EQ(proxyText(config, "https", "localhost", 443), "");
}

using tarvel::testing::ScopedEnv;

TEST(ProxyConfig, FromEnvironment) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  auto set = [&](const char* name, const char* value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  };
  set("HTTP_PROXY", "upper-http");  // upper case wins over lower case
  set("http_proxy", "lower-http");
  set("HTTPS_PROXY", "");  // empty counts as unset
  set("https_proxy", "lower-https");
  set("NO_PROXY", nullptr);
  set("no_proxy", "lower-no");
  const ProxyConfig c = ProxyConfig::FromEnvironment();
  EXPECT_EQ(c.httpProxy, "upper-http");
  EXPECT_EQ(c.httpsProxy, "lower-https");
  EXPECT_EQ(c.noProxy, "lower-no");
}

}  // namespace
}  // namespace tarvel::http
