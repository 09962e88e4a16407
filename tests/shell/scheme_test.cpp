// The rules every shell applies to its page: what may load in it, and how a
// message proves it came from the bridge of the program's own page.
#include "shell/scheme.hpp"

#include <gtest/gtest.h>

#include <set>

#include "shell/bridge_script.hpp"

namespace nimbolane::shell {
namespace {

TEST(Navigation, OnlyOurOwnPagesLoadAndFollowedWebLinksGoToTheBrowser) {
  struct Case {
    const char* uri;
    bool gesture;
    Navigation expected;
  };
  const Case cases[] = {
      {"app://localhost/index.html", false, Navigation::Load},
      {"app://localhost", false, Navigation::Load},
      {"app://localhost/servers?x=1", true, Navigation::Load},
      {"https://example.com/help", true, Navigation::OpenInBrowser},
      {"HTTP://example.com/", true, Navigation::OpenInBrowser},
      // A page's own script sending the view away opens nothing.
      {"https://example.com/help", false, Navigation::Refuse},
      {"app://localhost.evil.example/", false, Navigation::Refuse},
      {"app://localhost@evil.example/", true, Navigation::Refuse},
      {"app://other/index.html", false, Navigation::Refuse},
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"data:text/html,<script>1</script>", true, Navigation::Refuse},
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"", false, Navigation::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(navigation_verdict(c.uri, c.gesture), c.expected) << c.uri;
}

TEST(BridgeKey, EachViewHasItsOwnAndOnlyTheExactKeyCounts) {
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    std::string key = new_bridge_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 50u);

  std::string key = new_bridge_key();
  EXPECT_TRUE(carries_bridge_key(key, key));
  EXPECT_FALSE(carries_bridge_key("", key));
  EXPECT_FALSE(carries_bridge_key(key.substr(1), key));
  EXPECT_FALSE(carries_bridge_key(key + "0", key));
  std::string other = key;
  other[31] = other[31] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(carries_bridge_key(other, key));
  EXPECT_FALSE(carries_bridge_key("", "")) << "a view without a key accepts nothing";
  EXPECT_FALSE(carries_bridge_key(kBridgeKeyPlaceholder, key));
}

TEST(BridgeKey, TheScriptCarriesTheKeyInItsClosureAndSendsItWithEveryMessage) {
  std::string key = new_bridge_key();
  std::string script = bridge_script_with_key(key);
  EXPECT_EQ(script.find(kBridgeKeyPlaceholder), std::string::npos);
  EXPECT_NE(script.find("const key = \"" + key + "\";"), std::string::npos);
  EXPECT_NE(script.find("{ cmd, key, bytes:"), std::string::npos);
  EXPECT_NE(script.find("{ cmd, key, args:"), std::string::npos);
  // Nothing hands the key to the page's own objects.
  EXPECT_EQ(script.find("key }"), std::string::npos);
}

// The page reaches exactly its own origin, the analytics ingestion address
// and the service's site (images); a setting is reduced to its origin, and a
// malformed one adds no source rather than widening the policy.
TEST(ContentSecurityPolicy, OwnOriginPlusTheConfiguredOriginsOnly) {
  struct Case {
    const char* analytics;
    const char* site;
    const char* connect_extra;
    const char* img_extra;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18080/ingest", "http://127.0.0.1:18080", " http://127.0.0.1:18080", " http://127.0.0.1:18080"},
      {"https://eu.i.example.com", "https://nimbolane.com/", " https://eu.i.example.com", " https://nimbolane.com"},
      {"https://a.example/x?y#z", "https://b.example/path", " https://a.example", " https://b.example"},
      {"", "ftp://site.example", "", ""},
      {"https://bad host;script-src *", "https://", "", ""},
  };
  for (const auto& c : cases) {
    std::string policy = content_security_policy(c.analytics, c.site);
    SCOPED_TRACE(policy);
    EXPECT_NE(policy.find(std::string("connect-src 'self' https://firebaseinstallations.googleapis.com "
                                      "https://fcmregistrations.googleapis.com") +
                          c.connect_extra + ";"),
              std::string::npos);
    EXPECT_NE(policy.find(std::string("img-src 'self' data: blob:") + c.img_extra + ";"), std::string::npos);
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbolane::shell
