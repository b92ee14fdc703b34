// The one proxy choice of the HTTPS client and the MQTT session: the URL forms it reads, where
// it comes from, and what it exempts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quorvin/common/errors.hpp"
#include "quorvin/common/proxy.hpp"
#include "support/environment.hpp"

namespace quorvin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::ScopedEnvironment;

// Every proxy variable emptied (empty counts as unset), then `values` on top.
std::vector<std::pair<std::string, std::string>> proxy_environment(
    std::vector<std::pair<std::string, std::string>> values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    out.emplace_back(name, "");
  }
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

TEST(ProxyUrl, ReadsBothKindsWithTheirPartsAndNeverShowsCredentials) {
  struct Case {
    const char* url;
    ProxyChoice::Kind kind;
    const char* host;
    int port;
    const char* username;
    const char* password;
    const char* shown;
  };
  using K = ProxyChoice::Kind;
  for (const Case& c : {
           Case{"http://proxy.example:3128", K::http_connect, "proxy.example", 3128, "", "",
                "http://proxy.example:3128"},
           Case{"proxy.example:8080/", K::http_connect, "proxy.example", 8080, "", "",
                "http://proxy.example:8080"},
           Case{"HTTP://proxy.example", K::http_connect, "proxy.example", 1080, "", "",
                "http://proxy.example:1080"},
           Case{"socks5://10.0.0.1:1080", K::socks5, "10.0.0.1", 1080, "", "",
                "socks5://10.0.0.1:1080"},
           Case{"socks5h://agent:s%40cret@[fd00::1]:9050", K::socks5, "fd00::1", 9050, "agent",
                "s@cret", "socks5://[fd00::1]:9050"},
           Case{"http://agent:p:w@proxy.example:3128", K::http_connect, "proxy.example", 3128,
                "agent", "p:w", "http://proxy.example:3128"},
       }) {
    SCOPED_TRACE(c.url);
    const ProxyChoice choice = parse_proxy_url(c.url, "proxy_url");
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.host, c.host);
    EXPECT_EQ(choice.port, c.port);
    EXPECT_EQ(choice.username, c.username);
    EXPECT_EQ(choice.password, c.password);
    EXPECT_EQ(choice.shown(), c.shown);
    EXPECT_EQ(choice.source, "proxy_url");
  }
  // The HTTPS client resolves through a SOCKS5 proxy as the MQTT session does.
  EXPECT_EQ(parse_proxy_url("socks5://u:p@h:1", "x").client_url(), "socks5h://u:p@h:1");
  EXPECT_EQ(parse_proxy_url("http://u:p@h:1", "x").client_url(), "http://u:p@h:1");
}

TEST(ProxyUrl, RefusesWhatNoTunnelCanUseWithoutEchoingCredentials) {
  for (const char* url :
       {"https://proxy.example:443", "socks4://proxy.example:1080", "ftp://proxy.example",
        "http://", "http://:3128", "http://proxy.example:0", "http://proxy.example:65536",
        "http://proxy.example:31x8", "http://proxy.example:", "http://proxy.example/path",
        "http://[fd00::1", "http://user:hunter2@proxy.example:99999"}) {
    SCOPED_TRACE(url);
    try {
      parse_proxy_url(url, "proxy_url");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr("proxy_url"));
      EXPECT_THAT(error.what(), Not(HasSubstr("hunter2")));
    }
  }
}

TEST(ProxyChoice, ConfiguredFirstThenTheEnvironmentHonouringNoProxy) {
  struct Case {
    const char* name;
    const char* configured;
    std::vector<std::pair<std::string, std::string>> environment;
    const char* host;
    std::optional<std::string> shown;  // nothing: direct
    const char* source;
  };
  for (const Case& c : {
           Case{"none", "", {}, "broker.test", std::nullopt, ""},
           Case{"configured wins over the environment",
                "socks5://s.example:1080",
                {{"HTTPS_PROXY", "http://e.example:3128"}},
                "broker.test",
                "socks5://s.example:1080",
                "proxy_url"},
           Case{"configured ignores NO_PROXY",
                "http://c.example:3128",
                {{"NO_PROXY", "*"}},
                "broker.test",
                "http://c.example:3128",
                "proxy_url"},
           Case{"https_proxy before HTTPS_PROXY",
                "",
                {{"https_proxy", "http://a.example:1"}, {"HTTPS_PROXY", "http://b.example:2"}},
                "broker.test",
                "http://a.example:1",
                "https_proxy"},
           Case{"ALL_PROXY when no HTTPS proxy",
                "",
                {{"ALL_PROXY", "socks5://c.example:3"}},
                "broker.test",
                "socks5://c.example:3",
                "ALL_PROXY"},
           Case{"NO_PROXY names the domain",
                "",
                {{"HTTPS_PROXY", "http://b.example:2"}, {"NO_PROXY", "other.example, .TEST"}},
                "broker.test",
                std::nullopt,
                ""},
           Case{"no_proxy names another host",
                "",
                {{"HTTPS_PROXY", "http://b.example:2"}, {"no_proxy", "xbroker.test"}},
                "broker.test",
                "http://b.example:2",
                "HTTPS_PROXY"},
       }) {
    SCOPED_TRACE(c.name);
    ScopedEnvironment scoped(proxy_environment(c.environment));
    const auto choice = choose_proxy(c.configured, c.host);
    ASSERT_EQ(choice.has_value(), c.shown.has_value());
    if (!choice) continue;
    EXPECT_EQ(choice->shown(), *c.shown);
    EXPECT_EQ(choice->source, c.source);
  }
}

TEST(ProxyChoice, TheProcessWideSettingIsWhatTheOneArgumentFormUses) {
  ScopedEnvironment scoped(proxy_environment({}));
  set_configured_proxy_url("http://agent:secret@c.example:3128");
  const auto choice = choose_proxy("broker.test");
  set_configured_proxy_url("");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->password, "secret");
  EXPECT_FALSE(choose_proxy("broker.test"));
}

TEST(WinHttpSetting, PicksTheHttpsEntryAndHonoursTheBypassList) {
  EXPECT_EQ(winhttp_proxy_entry("proxy.example:8080"), "http://proxy.example:8080");
  EXPECT_EQ(winhttp_proxy_entry("http=h.example:80;https=s.example:3128"), "http://s.example:3128");
  EXPECT_EQ(winhttp_proxy_entry("socks=k.example:1080"), "socks5://k.example:1080");
  EXPECT_EQ(winhttp_proxy_entry("ftp=f.example:21"), std::nullopt);
  EXPECT_EQ(winhttp_proxy_entry(""), std::nullopt);

  EXPECT_TRUE(winhttp_bypassed("<local>", "broker"));
  EXPECT_FALSE(winhttp_bypassed("<local>", "broker.test"));
  EXPECT_TRUE(winhttp_bypassed("*.corp.example;10.*", "Broker.CORP.example"));
  EXPECT_TRUE(winhttp_bypassed("*.corp.example 10.*", "10.1.2.3"));
  EXPECT_FALSE(winhttp_bypassed("*.corp.example", "corp.example.evil"));
}

}  // namespace
}  // namespace quorvin
