#include "commands/connection/singbox_confine.hpp"

#include <array>

#include "commands/connection/config_json.hpp"
#include "commands/connection/config_rebuild.hpp"

namespace nimbolane::connection {
namespace {

using namespace rebuild;

// No "output" (a log file the core would write as administrator).
constexpr Member kLog[] = {{"disabled", scalar}, {"level", text}, {"timestamp", scalar}};
Json log_settings(const Json& v) { return object_of(v, kLog); }

// ---------------------------------------------------------------- DNS

// Server TLS as the builder writes it: no certificate or key files.
constexpr Member kDnsTls[] = {{"enabled", scalar}, {"server_name", text}, {"insecure", scalar}, {"alpn", list}};
Json dns_tls(const Json& v) { return object_of(v, kDnsTls); }

constexpr std::string_view kDnsTypes[] = {"udp", "tcp", "tls", "https", "quic", "h3", "local"};
constexpr Member kDnsServer[] = {{"tag", text},         {"type", text},           {"server", text},
                                 {"server_port", scalar}, {"path", text},         {"tls", dns_tls},
                                 {"domain_resolver", text}, {"detour", text}};
Json dns_server(const Json& v) {
  auto type = v.is_object() ? v.find("type") : v.end();
  if (!v.is_object() || type == v.end() || !type->is_string()) return drop();
  for (std::string_view known : kDnsTypes)
    if (*type == known) return object_of(v, kDnsServer);
  return drop();
}
Json dns_servers(const Json& v) { return array_of(v, dns_server); }
constexpr Member kDns[] = {{"servers", dns_servers}, {"final", text}, {"strategy", text}};
Json dns(const Json& v) { return object_of(v, kDns); }

// ---------------------------------------------------------------- inbounds

constexpr Member kTun[] = {{"type", text},        {"tag", text},          {"interface_name", text},
                           {"address", list},     {"mtu", scalar},        {"auto_route", scalar},
                           {"strict_route", scalar}, {"stack", text}};
constexpr Member kLocal[] = {{"type", text}, {"tag", text}, {"listen", scalar}, {"listen_port", scalar}};

bool is_loopback_literal(const Json& listen) {
  if (!listen.is_string()) return false;
  const auto& s = listen.get_ref<const std::string&>();
  return s == "127.0.0.1" || s == "::1";
}

// The tunnel, and local proxy inbounds on loopback whatever was written.
Json inbound(const Json& v) {
  auto type = v.is_object() ? v.find("type") : v.end();
  if (!v.is_object() || type == v.end() || !type->is_string()) return drop();
  if (*type == "tun") return object_of(v, kTun);
  if (*type != "mixed" && *type != "socks" && *type != "http") return drop();
  Json out = object_of(v, kLocal);
  if (!out.contains("listen") || !is_loopback_literal(out["listen"])) out["listen"] = "127.0.0.1";
  return out;
}
Json inbounds(const Json& v) { return v.is_array() ? array_of(v, inbound) : Json::array(); }

// ---------------------------------------------------------------- outbounds

constexpr Member kSocks[] = {{"type", text}, {"tag", text}, {"server", text}, {"server_port", scalar}, {"version", text}};
constexpr Member kPlain[] = {{"type", text}, {"tag", text}};
Json outbound(const Json& v) {
  auto type = v.is_object() ? v.find("type") : v.end();
  if (!v.is_object() || type == v.end() || !type->is_string()) return drop();
  if (*type == "socks") return object_of(v, kSocks);
  if (*type == "direct" || *type == "block") return object_of(v, kPlain);
  return drop();
}
Json outbounds(const Json& v) { return v.is_array() ? array_of(v, outbound) : Json::array(); }

// ---------------------------------------------------------------- route

// Matches by what the traffic is; no rule sets (files, or addresses the core
// would download from). A rule with a condition not on the list is left out
// whole rather than without the condition.
constexpr Member kRule[] = {{"action", text},         {"outbound", text},       {"inbound", list},
                            {"protocol", list},       {"network", list},        {"domain", list},
                            {"domain_suffix", list},  {"domain_keyword", list}, {"domain_regex", list},
                            {"ip_cidr", list},        {"ip_is_private", scalar}, {"process_name", list},
                            {"port", list},           {"port_range", list},     {"invert", scalar}};
Json rule(const Json& v) { return whole_object_of(v, kRule); }
Json rules(const Json& v) { return array_of(v, rule); }
constexpr Member kRoute[] = {{"auto_detect_interface", scalar},
                             {"default_domain_resolver", text},
                             {"final", text},
                             {"rules", rules}};
Json route(const Json& v) { return object_of(v, kRoute); }

// No "experimental" (the control API, its downloaded web interface, the cache
// file), no endpoints, services or certificate stores.
constexpr Member kTop[] = {{"log", log_settings}, {"dns", dns},     {"inbounds", inbounds},
                           {"outbounds", outbounds}, {"route", route}};

}  // namespace

Fallible<std::string> confine_singbox_config(std::string_view config) {
  auto parsed = parse_core_config(config, "sing-box");
  if (!parsed) return parsed.failure();
  return core_config_text(object_of(*parsed, kTop));
}

}  // namespace nimbolane::connection
