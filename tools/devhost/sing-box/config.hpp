#pragma once
// What the sing-box stand-in requires of a configuration: what the program's
// sing-box configuration must hold for a tunnel to come up. One tunnel
// inbound with an interface name and an IPv4 address, outbounds with unique
// tags (a SOCKS one with its server and port), and route and DNS references
// that name existing tags.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace singbox {

struct TunSettings {
  std::string interface_name;
  std::string address = "172.19.0.1";
  int prefix = 30;
  std::int64_t mtu = 9000;
};

// The tunnel inbound's settings, or the complaint in sing-box's words
// ("inbounds[0].interface_name: missing").
std::variant<TunSettings, std::string> validate(const nlohmann::json& config);

// Reads and validates the file; the complaint when it cannot be read or parsed.
std::variant<TunSettings, std::string> load(const std::string& path);

}  // namespace singbox
