/*
 * Checks a JSON configuration section by section and yields either the tunnel's settings or one
 * complaint that names the offending path. The sections are taken in the order log, DNS, inbounds,
 * outbounds, route, and the first complaint ends the work. The DNS and outbound checks also
 * collect the tags they meet, and the route check needs both sets, so it has to come last. Reading
 * a file puts opening and parsing in front of the same validation and prefixes its complaints with
 * the file's path.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

namespace singbox {
namespace {

using Json = nlohmann::json;

// Matching against these tables is exact and case-sensitive: "Direct" is refused.
const std::set<std::string> kOutboundTypes = {"direct", "block", "socks", "http", "shadowsocks", "vmess",
                                              "trojan", "vless", "dns", "selector", "urltest"};
const std::set<std::string> kRuleActions = {"route", "sniff", "hijack-dns", "reject", "resolve", "route-options"};
const std::set<std::string> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
const std::set<std::string> kStacks = {"system", "gvisor", "mixed"};

// "172.19.0.1/30" as its address and prefix.
std::optional<std::pair<std::string, int>> ipv4_cidr(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  int prefix = -1;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u/%d%c", &a, &b, &c, &d, &prefix, &tail) != 5) return std::nullopt;
  // %u also takes a minus sign and wraps the value, so "-1" arrives as a huge number and fails the
  // 255 test.
  if (a > 255 || b > 255 || c > 255 || d > 255 || prefix < 0 || prefix > 32) return std::nullopt;
  return std::make_pair(fmt::format("{}.{}.{}.{}", a, b, c, d), prefix);
}

// An empty result means the section is fine, and a missing section counts as fine.
std::optional<std::string> check_log(const Json& config) {
  if (!config.contains("log")) return std::nullopt;
  const Json& log = config["log"];
  if (!log.is_object()) return "log: expected an object";
  // The type test has to stand before get<std::string>(), which throws on a value that isn't a
  // string. The checks below rely on the same short-circuit order.
  if (log.contains("level") && (!log["level"].is_string() || !kLogLevels.count(log["level"].get<std::string>())))
    return "log.level: unknown log level";
  return std::nullopt;
}

// Answers the set of server tags, or the complaint. Without a "dns" section or a server list the
// set is empty, so a resolver named in the route section is then refused.
std::variant<std::set<std::string>, std::string> check_dns(const Json& config) {
  std::set<std::string> tags;
  if (!config.contains("dns")) return tags;
  const Json& dns = config["dns"];
  if (!dns.is_object()) return std::string("dns: expected an object");
  if (!dns.contains("servers")) return tags;
  if (!dns["servers"].is_array()) return std::string("dns.servers: expected an array");
  const Json& servers = dns["servers"];
  for (size_t i = 0; i < servers.size(); ++i) {
    const Json& s = servers[i];
    std::string at = fmt::format("dns.servers[{}]", i);
    if (!s.is_object() || !s.contains("tag") || !s["tag"].is_string() || s["tag"].get<std::string>().empty())
      return at + ".tag: missing";
    if (!s.contains("type") || !s["type"].is_string()) return at + ".type: missing";
    if (!s.contains("server") || !s["server"].is_string() || s["server"].get<std::string>().empty())
      return at + ".server: missing";
    // insert reports false for a tag already in the set, so the complaint points at the later of
    // the two servers.
    if (!tags.insert(s["tag"].get<std::string>()).second) return at + ".tag: duplicate tag";
  }
  // A second pass, because a server may name a resolver that stands further down the list; the tag
  // set must be complete before references are looked up.
  for (size_t i = 0; i < servers.size(); ++i)
    if (servers[i].contains("domain_resolver")) {
      const Json& r = servers[i]["domain_resolver"];
      if (!r.is_string() || !tags.count(r.get<std::string>()))
        return fmt::format("dns.servers[{}].domain_resolver: dns server not found", i);
    }
  return tags;
}

std::variant<TunSettings, std::string> check_inbounds(const Json& config) {
  if (!config.contains("inbounds") || !config["inbounds"].is_array()) return std::string("inbounds: missing");
  const Json& inbounds = config["inbounds"];
  std::optional<TunSettings> tun;
  for (size_t i = 0; i < inbounds.size(); ++i) {
    const Json& in = inbounds[i];
    std::string at = fmt::format("inbounds[{}]", i);
    if (!in.is_object() || !in.contains("type") || !in["type"].is_string()) return at + ".type: missing";
    // Other inbound types need no more than a string "type".
    if (in["type"] != "tun") continue;
    if (tun) return at + ": only one tun inbound is supported";
    TunSettings t;
    if (!in.contains("interface_name") || !in["interface_name"].is_string() ||
        in["interface_name"].get<std::string>().empty())
      return at + ".interface_name: missing";
    t.interface_name = in["interface_name"].get<std::string>();
    if (!in.contains("address") || !in["address"].is_array() || in["address"].empty())
      return at + ".address: missing";
    bool have_ipv4 = false;
    for (const Json& a : in["address"]) {
      if (!a.is_string()) return at + ".address: expected a list of prefixes";
      auto cidr = ipv4_cidr(a.get<std::string>());
      if (!cidr && a.get<std::string>().find(':') == std::string::npos)
        return fmt::format("{}.address: netip.ParsePrefix(\"{}\"): bad prefix", at, a.get<std::string>());
      // The first IPv4 prefix wins; later ones are still checked for form but don't replace it.
      if (cidr && !have_ipv4) {
        t.address = cidr->first;
        t.prefix = cidr->second;
        have_ipv4 = true;
      }
    }
    // A list of IPv6 entries alone ends here; otherwise the default address of TunSettings would
    // be returned as if it had been configured.
    if (!have_ipv4) return at + ".address: no IPv4 prefix";
    if (in.contains("mtu")) {
      // The parser stores non-negative integers as unsigned, so -1 and 1500.0 fail the type test
      // before the range is read. Both 576 and 65535 are accepted.
      if (!in["mtu"].is_number_unsigned() || in["mtu"].get<std::uint64_t>() < 576 || in["mtu"].get<std::uint64_t>() > 65535)
        return at + ".mtu: out of range";
      t.mtu = in["mtu"].get<std::int64_t>();
    }
    if (in.contains("stack") && (!in["stack"].is_string() || !kStacks.count(in["stack"].get<std::string>())))
      return at + ".stack: unknown stack";
    // Stored once every check has passed; the loop goes on so that a second tun inbound is
    // noticed.
    tun = t;
  }
  if (!tun) return std::string("inbounds: no tun inbound");
  return *tun;
}

std::variant<std::set<std::string>, std::string> check_outbounds(const Json& config) {
  // Unlike the DNS server list, this one may be neither absent nor empty.
  if (!config.contains("outbounds") || !config["outbounds"].is_array() || config["outbounds"].empty())
    return std::string("outbounds: missing");
  std::set<std::string> tags;
  const Json& outbounds = config["outbounds"];
  for (size_t i = 0; i < outbounds.size(); ++i) {
    const Json& o = outbounds[i];
    std::string at = fmt::format("outbounds[{}]", i);
    if (!o.is_object() || !o.contains("type") || !o["type"].is_string()) return at + ".type: missing";
    std::string type = o["type"].get<std::string>();
    if (!kOutboundTypes.count(type)) return fmt::format("{}.type: unknown outbound type: {}", at, type);
    if (!o.contains("tag") || !o["tag"].is_string() || o["tag"].get<std::string>().empty())
      return at + ".tag: missing";
    if (!tags.insert(o["tag"].get<std::string>()).second) return at + ".tag: duplicate outbound tag";
    // Server and port are examined for this type alone; port 0 is refused.
    if (type == "socks") {
      if (!o.contains("server") || !o["server"].is_string() || o["server"].get<std::string>().empty())
        return at + ".server: missing";
      if (!o.contains("server_port") || !o["server_port"].is_number_unsigned() ||
          o["server_port"].get<std::uint64_t>() < 1 || o["server_port"].get<std::uint64_t>() > 65535)
        return at + ".server_port: missing or out of range";
    }
  }
  return tags;
}

// Both sets must already hold every tag, since each reference is settled by a lookup in them.
std::optional<std::string> check_route(const Json& config, const std::set<std::string>& outbounds,
                                       const std::set<std::string>& dns) {
  if (!config.contains("route")) return std::nullopt;
  const Json& route = config["route"];
  if (!route.is_object()) return "route: expected an object";
  if (route.contains("final") && (!route["final"].is_string() || !outbounds.count(route["final"].get<std::string>())))
    return "route.final: outbound not found";
  if (route.contains("default_domain_resolver")) {
    const Json& r = route["default_domain_resolver"];
    if (!r.is_string() || !dns.count(r.get<std::string>())) return "route.default_domain_resolver: dns server not found";
  }
  if (!route.contains("rules")) return std::nullopt;
  if (!route["rules"].is_array()) return "route.rules: expected an array";
  const Json& rules = route["rules"];
  for (size_t i = 0; i < rules.size(); ++i) {
    const Json& r = rules[i];
    std::string at = fmt::format("route.rules[{}]", i);
    if (!r.is_object()) return at + ": expected an object";
    // A rule without an action counts as "route" and so needs an outbound: {"port": 53} as first
    // rule yields "route.rules[0].outbound: missing".
    std::string action = r.contains("action") && r["action"].is_string() ? r["action"].get<std::string>() : "route";
    if (!kRuleActions.count(action)) return fmt::format("{}.action: unknown rule action: {}", at, action);
    if (action == "route") {
      if (!r.contains("outbound") || !r["outbound"].is_string()) return at + ".outbound: missing";
      if (!outbounds.count(r["outbound"].get<std::string>()))
        return fmt::format("{}.outbound: outbound not found: {}", at, r["outbound"].get<std::string>());
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<TunSettings, std::string> validate(const Json& config) {
  if (!config.is_object()) return std::string("expected a JSON object");
  if (auto e = check_log(config)) return *e;
  auto dns = check_dns(config);
  if (auto* e = std::get_if<std::string>(&dns)) return *e;
  auto tun = check_inbounds(config);
  if (auto* e = std::get_if<std::string>(&tun)) return *e;
  auto outbounds = check_outbounds(config);
  if (auto* e = std::get_if<std::string>(&outbounds)) return *e;
  // std::get can't throw here, because the complaint alternative of both variants has already been
  // returned above.
  if (auto e = check_route(config, std::get<std::set<std::string>>(outbounds), std::get<std::set<std::string>>(dns)))
    return *e;
  return tun;
}

std::variant<TunSettings, std::string> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("read config at {}: open {}: no such file or directory", path, path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The false turns exceptions off: malformed text, an empty file included, comes back as a
  // discarded value, which must be tested before use.
  Json config = Json::parse(text, nullptr, false);
  if (config.is_discarded()) return fmt::format("decode config at {}: invalid character in JSON", path);
  auto r = validate(config);
  if (auto* e = std::get_if<std::string>(&r)) return fmt::format("decode config at {}: {}", path, *e);
  return r;
}

}  // namespace singbox
