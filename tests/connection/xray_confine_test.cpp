// The cores' configurations as the elevated program rebuilds them: what a
// provider or the page may hand over, held against what the real core does
// with it (the Xray stand-in's configuration test is Debian's v2ray, which
// reads the configuration with the same Go decoder as Xray).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/connection/config_json.hpp"
#include "commands/connection/singbox_confine.hpp"
#include "commands/connection/xray_confine.hpp"
#include "connection/proxy_chain_support.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
using Json = nlohmann::ordered_json;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A configuration the core accepts, with `inbound`, `outbound`, `rules` and
// `top` written into it as raw JSON text: several cases need members that a
// JSON library would not write (two of one name, names in other spellings).
std::string provider(const std::string& inbound_extra, const std::string& outbound_extra = "",
                     const std::string& rules = "", const std::string& top = "") {
  return R"({)" + top + R"("inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks", )" + inbound_extra +
         R"("settings": {"auth": "noauth"}}],
      "outbounds": [{"tag": "proxy", "protocol": "vmess", )" +
         outbound_extra + R"("settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
          "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf"}]}]}},
        {"tag": "direct", "protocol": "freedom", "settings": {}}],
      "routing": {"rules": [)" +
         rules + R"({"type": "field", "port": "53", "outboundTag": "direct"}]}})";
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("v2ray")) GTEST_SKIP() << "v2ray is not installed (scripts/setup)";
  }
  // The core's own configuration test of `text`: its exit code and output.
  std::pair<int, std::string> core_test(const std::string& text) {
    fs::path file = dir.path() / "config.json";
    write_file(file, text);
    os::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    o.working_dir = dir.str();
    auto r = runner.run({xray_stand_in().string(), "-test", "-config", file.string()}, o);
    return {r.exit_code, r.out + r.err};
  }
  TempDir dir;
  os::posix::PosixRunner runner;
};

// Each case is a member the core reads although the old confinement did not
// see it, or one that makes the core open a file: the core's own test shows
// that it reads the member (the value is one it refuses), and what the
// program stores is either refused or one the core accepts without it.
TEST_F(CoreTest, MembersTheCoreWouldReadAreRefusedOrLeftOutOfWhatItRuns) {
  struct Case {
    const char* what;
    std::string text;
    const char* core_says;  // the core's refusal of the text as received
    bool refused;           // the program refuses it; otherwise it keeps no `absent`
    const char* absent;
  };
  // The outbound's settings followed by a second, differently spelled one.
  std::string settings_twice = provider("");
  const std::string end_of_settings = R"(99c9df64b7bf"}]}]}})";
  settings_twice.replace(settings_twice.find(end_of_settings), end_of_settings.size(),
                         R"(99c9df64b7bf"}]}]}, "SETTINGS": {"vnext": [{"address": "192.0.2.1", "port": 443,
                            "users": [{"id": "not-a-uuid"}]}]}})");
  const std::vector<Case> cases = {
      {"a second listen in capitals", provider(R"("listen": "127.0.0.1", "Listen": "bogus", )"),
       "unable to listen on domain address: bogus", true, ""},
      {"listen spelled with a long s", provider(R"("listen": "127.0.0.1", "li\u017Ften": "bogus", )"),
       "unable to listen on domain address: bogus", true, ""},
      {"only a differently spelled listen", provider(R"("LISTEN": "bogus", )"),
       "unable to listen on domain address: bogus", false, "bogus"},
      {"the long s alone", provider(R"("liſten": "bogus", )"), "unable to listen on domain address: bogus", false,
       "bogus"},
      {"the same member twice", provider(R"("listen": "127.0.0.1", "listen": "bogus", )"),
       "unable to listen on domain address: bogus", true, ""},
      {"settings twice in an outbound, the second differently spelled", settings_twice,
       "invalid UUID: not-a-uuid", true, ""},
      {"a certificate file", provider("", R"("streamSettings": {"security": "tls", "tlsSettings": {"certificates":
          [{"usage": "verify", "certificateFile": "/nonexistent/ca.pem"}]}}, )"),
       "open /nonexistent/ca.pem", false, "/nonexistent/ca.pem"},
      {"a key file", provider("", R"("streamSettings": {"security": "tls", "tlsSettings": {"certificates":
          [{"certificateFile": "/nonexistent/c.pem", "keyFile": "/nonexistent/k.pem"}]}}, )"),
       "/nonexistent/", false, "/nonexistent/"},
      {"an asset file named by a rule",
       provider("", "", R"({"type": "field", "domain": ["ext:../../../etc/hostname:x"], "outboundTag": "direct"},)"),
       "failed to load external geosite: x from ../../../etc/hostname", false, "ext:"},
      {"an asset file named by a DNS server",
       provider("", "", "",
                R"("dns": {"servers": [{"address": "192.0.2.53", "domains": ["ext:../../../etc/hostname:x"]}]},)"),
       "failed to load external geosite: x from ../../../etc/hostname", false, "ext:"},
      {"an asset file named by a DNS hosts key",
       provider("", "", "", R"("dns": {"hosts": {"ext:../../../etc/hostname:x": "1.2.3.4", "a.example": "1.2.3.4"}},)"),
       "failed to load domain list: x from ../../../etc/hostname", false, "etc/hostname"},
      {"an access log file", provider("", "", "", R"("log": {"access": "/nonexistent/dir/a.log"},)"),
       "open /nonexistent/dir/a.log", false, "/nonexistent/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [raw_code, raw_out] = core_test(c.text);
    EXPECT_NE(raw_code, 0) << raw_out;
    EXPECT_TRUE(has(raw_out, c.core_says)) << raw_out;

    auto confined = confine_xray_config(c.text);
    if (c.refused) {
      ASSERT_FALSE(confined.ok()) << *confined;
      EXPECT_EQ(confined.error().rfind("The Xray configuration is ambiguous: one object holds both ", 0), 0u)
          << confined.error();
      continue;
    }
    ASSERT_TRUE(confined.ok()) << confined.error();
    EXPECT_FALSE(has(*confined, c.absent)) << *confined;
    auto [code, out] = core_test(*confined);
    EXPECT_EQ(code, 0) << *confined << "\n" << out;
  }
}

// The builders' own shapes and what normal providers write pass whole, and
// the core accepts the result as it is.
TEST_F(CoreTest, WhatTheBuildersAndProvidersWritePassesWhole) {
  const char* full = R"({
    "log": {"loglevel": "warning", "access": "none"},
    "stats": {},
    "api": {"tag": "api", "services": ["StatsService"]},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "inbounds": [
      {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
       "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}},
      {"tag": "http-in", "port": 10809, "listen": "127.0.0.1", "protocol": "http", "settings": {},
       "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}},
      {"tag": "api-in", "port": 10818, "listen": "127.0.0.1", "protocol": "dokodemo-door",
       "settings": {"address": "127.0.0.1"}}
    ],
    "outbounds": [
      {"tag": "bal-0", "protocol": "vless",
       "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
         "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf", "flow": "", "encryption": "none"}]}]},
       "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws", "headers": {"Host": "cdn.example"}},
         "security": "tls", "tlsSettings": {"serverName": "cdn.example", "alpn": ["h2", "http/1.1"],
         "allowInsecure": false}},
       "mux": {"enabled": false, "concurrency": -1}},
      {"tag": "bal-1", "protocol": "vmess",
       "settings": {"vnext": [{"address": "vm.example", "port": 8443,
         "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf", "alterId": 0, "security": "auto"}]}]},
       "streamSettings": {"network": "ws", "wsSettings": {"path": "/vm"},
         "sockopt": {"tcpFastOpen": true, "mark": 255}}},
      {"tag": "bal-2", "protocol": "trojan",
       "settings": {"servers": [{"address": "tr.example", "port": 443, "password": "pw"}]},
       "streamSettings": {"network": "tcp", "tcpSettings": {"header": {"type": "http",
         "request": {"path": ["/"], "headers": {"Host": ["a.example", "b.example"]}}}}}},
      {"tag": "bal-3", "protocol": "shadowsocks",
       "settings": {"servers": [{"address": "ss.example", "port": 8388, "method": "chacha20-ietf-poly1305",
         "password": "pw"}]},
       "streamSettings": {"network": "kcp", "kcpSettings": {"mtu": 1350, "header": {"type": "wechat-video"},
         "seed": "s"}}},
      {"tag": "bal-4", "protocol": "socks",
       "settings": {"servers": [{"address": "socks.example", "port": 1080, "users": [{"user": "u", "pass": "p"}]}]},
       "streamSettings": {"network": "http", "httpSettings": {"host": ["h2.example"], "path": "/h2"},
         "security": "tls"}},
      {"tag": "bal-5", "protocol": "http",
       "settings": {"servers": [{"address": "http.example", "port": 8080}]},
       "streamSettings": {"network": "quic", "quicSettings": {"security": "none", "header": {"type": "none"}}}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
      {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}},
      {"tag": "dns-out", "protocol": "dns", "settings": {}}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch",
      "rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"},
                {"type": "field", "ip": ["192.0.2.1"], "outboundTag": "direct"},
                {"type": "field", "domain": ["full:vm.example", "domain:example.org", "regexp:^x"],
                 "outboundTag": "direct"},
                {"type": "field", "port": "53", "network": "udp", "outboundTag": "dns-out"},
                {"type": "field", "protocol": ["bittorrent"], "outboundTag": "block"},
                {"type": "field", "network": "tcp,udp", "balancerTag": "auto"}],
      "balancers": [{"tag": "auto", "selector": ["bal-"]}]},
    "dns": {"hosts": {"dns.example": "192.0.2.53"},
            "servers": ["1.1.1.1", {"address": "192.0.2.53", "port": 53, "domains": ["domain:example.org"]},
                        "localhost"],
            "queryStrategy": "UseIPv4", "disableCache": false}
  })";
  auto confined = confine_xray_config(full);
  ASSERT_TRUE(confined.ok()) << confined.error();
  EXPECT_EQ(Json::parse(*confined), Json::parse(full, nullptr, true, true));
  auto [code, out] = core_test(*confined);
  EXPECT_EQ(code, 0) << out;

  // What Xray has and v2ray does not know the core test cannot judge; the
  // rebuild still keeps it whole.
  const char* xray_only = R"({"log": {"loglevel": "warning", "access": "none"}, "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
         "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf", "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
       "streamSettings": {"network": "xhttp", "xhttpSettings": {"path": "/x", "host": "x.example", "mode": "auto",
           "extra": {"xPaddingBytes": "100-1000", "xmux": {"maxConcurrency": "16-32"},
             "downloadSettings": {"address": "d.example", "port": 443, "network": "xhttp", "security": "tls",
               "xhttpSettings": {"path": "/d"}}}},
         "security": "reality", "realitySettings": {"serverName": "www.example.com", "publicKey": "pk",
           "shortId": "ab", "fingerprint": "chrome", "spiderX": "/"}}},
      {"tag": "h", "protocol": "vmess", "settings": {"vnext": []},
       "streamSettings": {"network": "httpupgrade", "httpupgradeSettings": {"path": "/u", "host": "u.example"}}},
      {"tag": "g", "protocol": "trojan", "settings": {"servers": []},
       "streamSettings": {"network": "grpc", "grpcSettings": {"serviceName": "svc", "multiMode": true},
         "sockopt": {"domainStrategy": "UseIP", "dialerProxy": "h"}}}],
    "observatory": {"subjectSelector": ["bal-"], "probeUrl": "http://www.gstatic.com/generate_204",
                    "probeInterval": "30s"},
    "fakedns": [{"ipPool": "198.18.0.0/15", "poolSize": 65535}],
    "burstObservatory": {"subjectSelector": ["bal-"], "pingConfig": {"destination": "http://www.gstatic.com/generate_204",
      "interval": "30s", "sampling": 1, "timeout": "3s"}}})";
  auto kept = confine_xray_config(xray_only);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(Json::parse(*kept), Json::parse(xray_only));
}

// What makes the core act on this machine never comes through, wherever it
// stands and however the rest of the object looks.
TEST(XrayConfine, MembersThatNameFilesOrActOnTheMachineAreLeftOut) {
  const char* text = R"({"outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": []},
       "streamSettings": {"security": "tls", "dsSettings": {"path": "/run/x.sock"},
         "tlsSettings": {"serverName": "a.example", "masterKeyLog": "/root/keys.log",
           "certificates": [{"usage": "verify", "certificate": ["-----BEGIN CERTIFICATE-----"],
                             "certificateFile": "/etc/ssl/c.pem", "keyFile": "/etc/ssl/k.pem", "key": ["K"]}]},
         "realitySettings": {"publicKey": "pk", "masterKeyLog": "/root/r.log", "privateKey": "server-side"},
         "sockopt": {"mark": 1, "tproxy": "tproxy", "acceptProxyProtocol": true,
                     "customSockopt": [{"level": "6", "opt": "13", "value": "1"}]}},
       "unknownMember": {"path": "/etc/passwd"}},
      {"tag": "wg", "protocol": "wireguard", "settings": {"secretKey": "k"}},
      {"tag": "loop", "protocol": "loopback", "settings": {"inboundTag": "api-in"}}],
    "inbounds": [{"tag": "dns-in", "port": 5353, "protocol": "dokodemo-door", "settings": {"address": "1.1.1.1",
                  "followRedirect": true}, "streamSettings": {"sockopt": {"tproxy": "tproxy"}}},
                 {"tag": "vless-in", "port": 443, "protocol": "vless", "settings": {"clients": []}}],
    "version": {"min": "1.0"}})";
  auto confined = confine_xray_config(text);
  ASSERT_TRUE(confined.ok()) << confined.error();
  EXPECT_EQ(Json::parse(*confined), Json::parse(R"({"outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": []},
       "streamSettings": {"security": "tls",
         "tlsSettings": {"serverName": "a.example",
           "certificates": [{"usage": "verify", "certificate": ["-----BEGIN CERTIFICATE-----"]}]},
         "realitySettings": {"publicKey": "pk"},
         "sockopt": {"mark": 1}}}],
    "inbounds": [{"tag": "dns-in", "port": 5353, "protocol": "dokodemo-door", "settings": {"address": "1.1.1.1"},
                  "listen": "127.0.0.1"}],
    "log": {"loglevel": "warning", "access": "none"}})"));
}

// Every place the core reads a domain or address condition: an entry naming
// an asset file by any spelling is left out, the geo tags the program stages
// stay.
TEST(XrayConfine, AssetFilesAreNamedNowhereTheCoreReadsThem) {
  for (const char* asset : {"ext:../../../etc/shadow:x", "Ext:geo.dat:cn", " ext-domain:f:t", "EXT-IP:f:t",
                            "!ext:f:t", "geosite:../../etc/passwd", "geoip:C:\\Windows\\x", "geosite:a/b",
                            "geoip:f.dat:cn", "geosite:..", "ext\u0131:x"}) {
    SCOPED_TRACE(asset);
    // The dotless i does not fold onto "i" in Go's decoder or here; the rest must.
    bool is_asset = std::string_view(asset) != "ext\u0131:x";
    EXPECT_EQ(names_asset_reference(asset), is_asset);
  }
  for (const char* staged : {"geosite:cn", "geoip:private", "geoip:!cn", "geosite:category-ads-all@ads",
                             "domain:ext.example", "full:geosite.example", "regexp:^ext:", "192.0.2.1"})
    EXPECT_FALSE(names_asset_reference(staged)) << staged;

  const Json in = Json::parse(R"({
    "dns": {"hosts": {"ext:/etc/shadow:x": "1.2.3.4", "geosite:../x": "1.2.3.4", "a.example": "ext:/etc/shadow:x",
                      "b.example": ["1.2.3.4", "EXT-IP:/etc/shadow:y"], "geosite:cn": "5.6.7.8",
                      "\u0434\u043e\u043c\u0435\u043d.\u0440\u0444": ["9.9.9.9"]},
            "servers": ["1.1.1.1", {"address": "8.8.8.8", "expectIPs": ["ext-ip:/etc/shadow:x"]},
                        {"address": "9.9.9.9", "domains": ["geosite:cn"]}]},
    "inbounds": [{"tag": "socks-in", "port": 1080, "protocol": "socks", "listen": "127.0.0.1",
                  "sniffing": {"enabled": true, "domainsExcluded": ["courier.push.apple.com", "ext:/etc/shadow:x"]}}],
    "routing": {"rules": [{"type": "field", "sourceIP": ["geoip:../../x"], "outboundTag": "direct"},
                          {"type": "field", "source": ["EXT:/etc/shadow:x"], "outboundTag": "direct"},
                          {"type": "field", "localIP": ["ext-ip:/etc/shadow:x"], "outboundTag": "direct"},
                          {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}})");
  auto confined = confine_xray_config(in.dump());
  ASSERT_TRUE(confined.ok()) << confined.error();
  EXPECT_EQ(Json::parse(*confined), Json::parse(R"({
    "dns": {"hosts": {"geosite:cn": "5.6.7.8", "\u0434\u043e\u043c\u0435\u043d.\u0440\u0444": ["9.9.9.9"]},
            "servers": ["1.1.1.1", {"address": "9.9.9.9", "domains": ["geosite:cn"]}]},
    "inbounds": [{"tag": "socks-in", "port": 1080, "protocol": "socks", "listen": "127.0.0.1",
                  "sniffing": {"enabled": true, "domainsExcluded": ["courier.push.apple.com"]}}],
    "routing": {"rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]},
    "log": {"loglevel": "warning", "access": "none"}})"));
}

// What the observatories fetch from this machine: a provider's address stays
// only when it is a web address of a public name; anything else becomes the
// builder's own address (or, for the connectivity check the builder never
// sets, is left out).
TEST(XrayConfine, TheObservatoriesFetchOnlyPublicWebAddresses) {
  const std::string own = "http://www.gstatic.com/generate_204";
  struct Case {
    const char* url;
    bool kept;
  };
  const Case cases[] = {
      {"https://cp.cloudflare.com/generate_204", true},
      {"http://connectivitycheck.gstatic.com:8080/generate_204?x=1#y", true},
      {"HTTPS://Probe.Example.COM./", true},
      {"https://xn--e1afmkfd.xn--p1ai/", true},
      {"http://127.0.0.1/", false},
      {"http://2130706433/", false},
      {"http://0x7f.0x1/", false},
      {"http://[::1]/", false},
      {"http://192.168.1.1:80/admin", false},
      {"http://localhost:9090/", false},
      {"http://api.localhost/", false},
      {"http://router.lan/", false},
      {"http://printer.local/", false},
      {"http://metadata.google.internal/computeMetadata/v1/", false},
      {"http://nas.home.arpa/", false},
      {"http://intranet/", false},
      {"http://user:pass@probe.example.com/", false},
      {"http://probe.example.com@127.0.0.1/", false},
      {"http://probe.example.com:99999/", false},
      {"http://probe.example.com:/", false},
      {"http://probe%2eexample.com/", false},
      {"file:///etc/shadow", false},
      {"ftp://probe.example.com/", false},
      {"//probe.example.com/", false},
      {"", false},
      {"http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_public_web_address(c.url), c.kept);
    Json in = {{"observatory", {{"subjectSelector", {"proxy-"}}, {"probeUrl", c.url}}},
               {"burstObservatory",
                {{"subjectSelector", {"proxy-"}}, {"pingConfig", {{"destination", c.url}, {"connectivity", c.url}}}}}};
    auto confined = confine_xray_config(in.dump());
    ASSERT_TRUE(confined.ok()) << confined.error();
    Json out = Json::parse(*confined);
    EXPECT_EQ(out["observatory"]["probeUrl"], c.kept ? Json(c.url) : Json(own));
    EXPECT_EQ(out["burstObservatory"]["pingConfig"]["destination"], c.kept ? Json(c.url) : Json(own));
    EXPECT_EQ(out["burstObservatory"]["pingConfig"].contains("connectivity"), c.kept);
  }
  // A value that is no text is the builder's address too; an absent one stays absent.
  auto odd = confine_xray_config(R"({"observatory": {"probeUrl": 7}, "burstObservatory": {"pingConfig": {}}})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(Json::parse(*odd),
            Json::parse(R"({"observatory": {"probeUrl": ")" + own +
                        R"("}, "burstObservatory": {"pingConfig": {}}, "log": {"loglevel": "warning", "access": "none"}})"));
}

TEST(CoreConfigJson, SizeAndDepthAreRefusedBeforeAnythingWalksTheText) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  auto nested = [](int depth, char open, char close, const std::string& inner = "") {
    std::string t = "{\"a\":";
    for (int i = 1; i < depth; ++i) t += open == '[' ? std::string(1, open) : std::string("{\"a\":");
    t += inner.empty() ? "1" : inner;
    for (int i = 1; i < depth; ++i) t += close;
    return t + "}";
  };
  const std::string big_string = "{\"log\":{\"loglevel\":\"" + std::string(kMaxCoreConfigBytes, 'x') + "\"}}";
  const std::vector<Case> cases = {
      {"64 levels", nested(kMaxCoreConfigDepth, '[', ']'), ""},
      {"65 levels of arrays", nested(kMaxCoreConfigDepth + 1, '[', ']'),
       "The Xray configuration is nested deeper than 64 levels"},
      {"65 levels of objects", nested(kMaxCoreConfigDepth + 1, '{', '}'),
       "The Xray configuration is nested deeper than 64 levels"},
      {"100,000 levels, unclosed", std::string(100000, '['), "The Xray configuration is nested deeper than 64 levels"},
      {"100,000 levels, closed", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "The Xray configuration is nested deeper than 64 levels"},
      {"just above the size bound", big_string,
       "The Xray configuration is too large: " + std::to_string(big_string.size()) + " bytes, at most 8388608"},
      {"64 MiB", std::string(64u << 20, ' '), "The Xray configuration is too large: 67108864 bytes, at most 8388608"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = confine_xray_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto deep_singbox = confine_singbox_config("{\"log\":" + std::string(100000, '['));
  ASSERT_FALSE(deep_singbox.ok());
  EXPECT_EQ(deep_singbox.error(), "The sing-box configuration is nested deeper than 64 levels");
}

// Go's decoder folds names: only names that differ in more than case (and
// the two letters that fold onto ASCII) are two members.
TEST(CoreConfigJson, NamesAreComparedTheWayTheCoresDecoderComparesThem) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"log": {"loglevel": "info", "LogLevel": "debug"}})", true},
      {R"({"dns": {"hosts": {"a.example": "192.0.2.1", "A.example": "192.0.2.2"}}})", true},
      {"{\"outbounds\": [{\"tag\": \"a\", \"TAG\": \"b\"}]}", true},
      {"{\"x\": {\"\xE2\x84\xAA" "ey\": 1, \"key\": 2}}", true},  // KELVIN SIGN
      {R"({"log": {"loglevel": "info"}, "Log": {}})", true},
      {R"({"log": {"loglevel": "info"}, "dns": {"loglevel": "x"}})", false},  // one name in two objects
      {R"({"a": [{"tag": "x"}, {"tag": "y"}]})", false},                      // one name in two elements
      {R"({"dns": {"hosts": {"a.example": "1", "b.example": "2"}}})", false},
      {"{\"x\": {\"k\xC3\xA9y\": 1, \"K\xC3\x89Y\": 2}}", false},  // é and É: the decoder folds only ASCII here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_core_config(c.text, "Xray");
    EXPECT_EQ(!r.ok(), c.refused) << (r.ok() ? r->dump() : r.error());
    if (!r.ok()) {
      EXPECT_TRUE(has(r.error(), "which the core reads as the same member")) << r.error();
    }
  }
}

// The sing-box configuration the builder writes passes as it is written; a
// configuration that would have sing-box act on this machine is held to the
// builder's shape.
TEST(SingboxConfine, TheBuildersShapeOnly) {
  const std::string own =
      R"({"log":{"level":"debug","timestamp":true},"dns":{"servers":[{"tag":"remote","type":"https",)"
      R"("server":"cloudflare-dns.com","server_port":443,"path":"/dns-query","tls":{"enabled":true,)"
      R"("server_name":"cloudflare-dns.com"},"domain_resolver":"bootstrap"},{"tag":"bootstrap","type":"udp",)"
      R"("server":"1.1.1.1"}]},"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tunab12",)"
      R"("address":["172.19.0.1/30"],"mtu":1500,"auto_route":true,"strict_route":false,"stack":"gvisor"}],)"
      R"("outbounds":[{"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":10808},)"
      R"({"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],"route":{"auto_detect_interface":true,)"
      R"("default_domain_resolver":"remote","final":"proxy","rules":[{"action":"sniff"},)"
      R"({"process_name":["xray.exe","sing-box.exe","nimbolane.exe"],"action":"route","outbound":"direct"},)"
      R"({"ip_cidr":["192.0.2.1/32"],"action":"route","outbound":"direct"},{"domain":["a.example"],)"
      R"("action":"route","outbound":"direct"},{"protocol":"dns","action":"hijack-dns"},)"
      R"({"action":"route","outbound":"proxy","domain_suffix":["b.example"],"domain_regex":["^c"],)"
      R"("ip_is_private":true,"port_range":["1000:2000"],"port":[443]}]}})";
  auto same = confine_singbox_config(own);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, own);

  const char* hostile = R"({
    "log": {"level": "debug", "output": "/etc/cron.d/x"},
    "dns": {"servers": [{"tag": "r", "type": "https", "server": "d.example",
                         "tls": {"enabled": true, "certificate_path": "/etc/ssl/c.pem", "key_path": "/k"}},
                        {"tag": "dhcp", "type": "dhcp", "interface": "eth0"}]},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "tun0", "address": ["172.19.0.1/30"],
                  "platform": {"http_proxy": {"enabled": true}}},
                 {"type": "mixed", "tag": "open", "listen": "0.0.0.0", "listen_port": 2080},
                 {"type": "mixed", "tag": "Listen", "Listen": "0.0.0.0", "listen_port": 2081},
                 {"type": "redirect", "tag": "r", "listen": "::", "listen_port": 2082}],
    "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 10808},
                  {"type": "vless", "tag": "v", "server": "x", "tls": {"certificate_path": "/c"}}],
    "route": {"final": "proxy", "rule_set": [{"tag": "g", "type": "remote", "url": "https://x.example/r.srs",
              "path": "/etc/r.srs"}],
              "rules": [{"rule_set": ["g"], "action": "route", "outbound": "direct"}, {"action": "sniff"}]},
    "experimental": {"clash_api": {"external_controller": "0.0.0.0:9090", "external_ui": "/ui",
                                   "external_ui_download_url": "https://x.example/ui.zip"},
                     "cache_file": {"enabled": true, "path": "/etc/cache.db"}},
    "endpoints": [{"type": "wireguard"}],
    "certificate": {"certificate_path": ["/c"]}
  })";
  auto held = confine_singbox_config(hostile);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_EQ(Json::parse(*held), Json::parse(R"({
    "log": {"level": "debug"},
    "dns": {"servers": [{"tag": "r", "type": "https", "server": "d.example", "tls": {"enabled": true}}]},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "tun0", "address": ["172.19.0.1/30"]},
                 {"type": "mixed", "tag": "open", "listen": "127.0.0.1", "listen_port": 2080},
                 {"type": "mixed", "tag": "Listen", "listen_port": 2081, "listen": "127.0.0.1"}],
    "outbounds": [{"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": 10808}],
    "route": {"final": "proxy", "rules": [{"action": "sniff"}]}
  })")) << *held;

  for (const char* bad : {"not json", "[]", R"({"inbounds": [{"type": "tun", "Type": "mixed"}]})"}) {
    auto r = confine_singbox_config(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("The sing-box configuration is ", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace nimbolane::connection
