/*
 * Answers the interface listings from the emulated adapters. Each of the two listings formatted
 * here calls load, which turns the JSON list into Adapter values, then builds its whole text in a
 * string and prints it once. A state that cannot be read therefore gives an error message and exit
 * code 1, not half a table.
 */
#include "interface.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devhost/adapters.hpp"
#include "ipv4_interfaces.hpp"

namespace netsh {
namespace {

using Json = nlohmann::json;

// Reads one adapter the way the listings need it; a malformed entry is an
// error of the emulated state, not something to print around.
struct Adapter {
  std::string name;
  bool loopback = false, enabled = true, connected = true, dhcp = false;
  std::int64_t metric = 0;
  std::vector<std::pair<std::string, int>> addresses;
  std::optional<std::string> gateway;
};

Adapter adapter_of(const Json& a) {
  Adapter out;
  // `at` throws when the key is missing, which makes the name required. The `value` calls below
  // fall back to a default for a missing key, but still throw for one of the wrong type.
  out.name = a.at("name").get<std::string>();
  out.loopback = a.value("type", std::string("dedicated")) == "loopback";
  out.enabled = a.value("enabled", true);
  out.connected = a.value("connected", true);
  out.dhcp = a.value("dhcp", false);
  out.metric = a.value("metric", std::int64_t{25});
  // An adapter without "addresses" has none, and an address without "prefix" counts as a single
  // host, /32.
  if (a.contains("addresses"))
    for (const Json& addr : a.at("addresses"))
      out.addresses.emplace_back(addr.at("address").get<std::string>(), addr.value("prefix", 32));
  if (a.contains("gateway") && !a.at("gateway").is_null()) out.gateway = a.at("gateway").get<std::string>();
  return out;
}

// Prints the error itself, so callers only return 1 on nullopt. One malformed adapter fails the
// whole list.
std::optional<std::vector<Adapter>> load() {
  auto list = devhost::adapters::read();
  if (auto* e = std::get_if<std::string>(&list)) {
    print(fmt::format("The emulated adapters cannot be read: {}\r\n\r\n", *e));
    return std::nullopt;
  }
  std::vector<Adapter> out;
  try {
    for (const Json& a : std::get<Json>(list)) out.push_back(adapter_of(a));
  } catch (const Json::exception& e) {
    print(fmt::format("The emulated adapters cannot be read: {}\r\n\r\n", e.what()));
    return std::nullopt;
  }
  return out;
}

int show_interface() {
  auto list = load();
  if (!list) return 1;
  std::string out = "\r\nAdmin State    State          Type             Interface Name\r\n";
  out += std::string(73, '-') + "\r\n";
  // The loopback pseudo-interface is an IP-level interface only; this list never shows it.
  for (const Adapter& a : *list) {
    if (a.loopback) continue;
    // Connected needs both flags: a disabled adapter shows as Disconnected even if its "connected"
    // is true.
    out += fmt::format("{:<15}{:<15}{:<17}{}\r\n", a.enabled ? "Enabled" : "Disabled",
                       a.enabled && a.connected ? "Connected" : "Disconnected", "Dedicated", a.name);
  }
  out += "\r\n";
  print(out);
  return 0;
}

// "192.168.1.0/24 (mask 255.255.255.0)" for 192.168.1.10 and 24.
std::string subnet_text(const std::string& address, int prefix) {
  // Text that does not start with four dotted numbers comes back unchanged, without prefix or
  // mask.
  unsigned octets[4] = {};
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &octets[0], &octets[1], &octets[2], &octets[3]) != 4)
    return address;
  std::uint32_t ip = (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
  std::uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
  std::uint32_t net = ip & mask;
  auto dotted = [](std::uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255); };
  return fmt::format("{}/{} (mask {})", dotted(net), prefix, dotted(mask));
}

std::string field(std::string_view label, std::string_view value) {
  return fmt::format("    {:<38}{}\r\n", label, value);
}

int show_addresses() {
  auto list = load();
  if (!list) return 1;
  std::string out;
  for (const Adapter& a : *list) {
    if (!a.enabled) continue;  // a disabled adapter has no IPv4 interface at all
    out += fmt::format("\r\nConfiguration for interface \"{}\"\r\n", a.name);
    out += field("DHCP enabled:", a.dhcp ? "Yes" : "No");
    // An enabled adapter without a connection keeps its heading, DHCP line and metric, but lists
    // no addresses or gateway.
    if (a.connected) {
      for (const auto& [address, prefix] : a.addresses) {
        out += field("IP Address:", address);
        out += field("Subnet Prefix:", subnet_text(address, prefix));
      }
      if (a.gateway) {
        out += field("Default Gateway:", *a.gateway);
        out += field("Gateway Metric:", "0");
      }
    }
    out += field("InterfaceMetric:", std::to_string(a.metric));
  }
  out += "\r\n";
  print(out);
  return 0;
}

bool matches(const Args& args, std::initializer_list<std::string_view> words) {
  // Equal counts keep args[i++] in range below, and mean that extra words make a command not
  // match.
  if (args.size() != words.size()) return false;
  size_t i = 0;
  for (std::string_view w : words)
    if (!ascii_iequal(args[i++], w)) return false;
  return true;
}

}  // namespace

int interface(const Args& args) {
  if (matches(args, {"show", "interface"})) return show_interface();
  if (matches(args, {"ipv4", "show", "addresses"})) return show_addresses();
  if (matches(args, {"ipv4", "show", "interfaces"})) return show_ipv4_interfaces();
  return syntax_error();
}

}  // namespace netsh
