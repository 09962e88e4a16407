// The cores' configurations as write_config rebuilds them, whatever the page
// or a provider hands over. The first byte picks the core (even: Xray, odd:
// sing-box); the rest is the configuration text.
#include <string>

#include "commands/connection/config_json.hpp"
#include "commands/connection/singbox_confine.hpp"
#include "commands/connection/xray_confine.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;
using connection::CoreJson;

namespace {

// Names that make a core write, read or serve something on this machine.
constexpr std::string_view kNeverKept[] = {"masterKeyLog", "certificateFile", "keyFile", "dsSettings", "reverse",
                                           "metrics",      "transport",       "customSockopt", "output",
                                           "experimental", "rule_set",        "certificate_path", "key_path",
                                           "tproxy",       "followRedirect",  "acceptProxyProtocol"};

// Maps whose names the provider chooses (header names, host names).
bool provider_named(std::string_view member) { return member == "headers" || member == "hosts" || member == "attrs"; }

void walk(const CoreJson& v, int depth) {
  fuzz::check(depth <= connection::kMaxCoreConfigDepth, "the rebuilt configuration is no deeper than the limit");
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::string_view name : kNeverKept) fuzz::check(it.key() != name, "no member that acts on the machine");
      if (!provider_named(it.key())) walk(*it, depth + 1);
    }
  } else if (v.is_array()) {
    for (const CoreJson& item : v) walk(item, depth + 1);
  }
}

bool names_asset(const CoreJson& v) {
  if (v.is_array()) {
    for (const CoreJson& item : v)
      if (names_asset(item)) return true;
    return false;
  }
  return v.is_string() && connection::names_asset_reference(v.get_ref<const std::string&>());
}

// Nowhere the Xray core reads a domain or address condition does the
// configuration name an asset file: the routing rules, the DNS servers, the
// DNS hosts (names and addresses) and sniffing's excluded domains.
void no_asset_files(const CoreJson& config) {
  auto each = [](const CoreJson& list, std::initializer_list<const char*> members) {
    if (!list.is_array()) return;
    for (const CoreJson& item : list) {
      if (!item.is_object()) continue;
      for (const char* m : members)
        if (auto it = item.find(m); it != item.end())
          fuzz::check(!names_asset(*it), "no asset file named by the configuration");
    }
  };
  if (auto routing = config.find("routing"); routing != config.end() && routing->contains("rules"))
    each((*routing)["rules"], {"domain", "domains", "ip", "source", "sourceIP", "localIP"});
  if (auto dns = config.find("dns"); dns != config.end() && dns->is_object()) {
    if (dns->contains("servers")) each((*dns)["servers"], {"domains", "expectIPs", "expectedIPs", "unexpectedIPs"});
    if (auto hosts = dns->find("hosts"); hosts != dns->end() && hosts->is_object())
      for (auto it = hosts->begin(); it != hosts->end(); ++it)
        fuzz::check(!connection::names_asset_reference(it.key()) && !names_asset(*it),
                    "no DNS hosts entry names an asset file");
  }
  if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array())
    for (const CoreJson& in : *inbounds)
      if (auto sniffing = in.find("sniffing"); sniffing != in.end() && sniffing->is_object())
        if (auto excluded = sniffing->find("domainsExcluded"); excluded != sniffing->end())
          fuzz::check(!names_asset(*excluded), "sniffing excludes no asset file");
}

// What the observatories fetch is a public web address.
void public_probes(const CoreJson& config) {
  auto check = [](const CoreJson& object, const char* member) {
    if (!object.is_object()) return;
    if (auto it = object.find(member); it != object.end())
      fuzz::check(it->is_string() && connection::is_public_web_address(it->get_ref<const std::string&>()),
                  "the observatories fetch public web addresses only");
  };
  if (auto o = config.find("observatory"); o != config.end()) check(*o, "probeUrl");
  if (auto b = config.find("burstObservatory"); b != config.end() && b->is_object())
    if (auto ping = b->find("pingConfig"); ping != b->end()) {
      check(*ping, "destination");
      check(*ping, "connectivity");
    }
}

bool loopback(const CoreJson& inbound) {
  auto it = inbound.find("listen");
  return it != inbound.end() && (*it == "127.0.0.1" || *it == "::1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool xray = (data[0] & 1) == 0;
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  auto confine = [xray](std::string_view t) {
    return xray ? connection::confine_xray_config(t) : connection::confine_singbox_config(t);
  };

  auto rebuilt = confine(text);
  if (!rebuilt) {
    fuzz::check(!rebuilt.error().empty(), "a refusal says why");
    return 0;
  }
  // What the core gets is read by the same rules without a refusal, and is
  // what a second rebuild makes of it: nothing left that a rebuild would drop.
  auto parsed = connection::parse_core_config(*rebuilt, "rebuilt");
  fuzz::check(parsed.ok(), "the rebuilt configuration is one unambiguous object");
  auto again = confine(*rebuilt);
  fuzz::check(again.ok() && *again == *rebuilt, "a rebuilt configuration comes out of a rebuild unchanged");

  walk(*parsed, 0);
  if (auto inbounds = parsed->find("inbounds"); inbounds != parsed->end()) {
    fuzz::check(inbounds->is_array(), "inbounds are a list");
    for (const CoreJson& in : *inbounds) {
      bool tunnel = !xray && in.value("type", "") == "tun";
      fuzz::check(tunnel || loopback(in), "every inbound but the tunnel listens on loopback");
      if (xray && in.value("tag", "") == "api-in")
        fuzz::check(in["settings"]["address"] == "127.0.0.1", "the statistics inbound forwards to the core itself");
    }
  }
  if (xray) {
    no_asset_files(*parsed);
    public_probes(*parsed);
    fuzz::check(parsed->contains("log") &&
                    (*parsed)["log"] == CoreJson{{"loglevel", "warning"}, {"access", "none"}},
                "the core logs its errors at the fixed level to its standard output and no destination");
    if (auto api = parsed->find("api"); api != parsed->end())
      fuzz::check(*api == CoreJson{{"tag", "api"}, {"services", CoreJson::array({"StatsService"})}},
                  "the API is the statistics service only");
  }
  return 0;
}
