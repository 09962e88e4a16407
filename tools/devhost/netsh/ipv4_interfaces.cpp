/*
 * Prints the table from a single read of the adapter list. Rows are gathered in a string that is
 * printed only after the loop has finished, so an entry that fails halfway gives the error text
 * and exit code 1 instead of half a table.
 */
#include "ipv4_interfaces.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "devhost/adapters.hpp"

namespace netsh {

int show_ipv4_interfaces() {
  auto list = devhost::adapters::read();
  if (auto* e = std::get_if<std::string>(&list)) {
    print(fmt::format("The emulated adapters cannot be read: {}\r\n\r\n", *e));
    return 1;
  }
  std::string out = "\r\nIdx     Met         MTU          State                Name\r\n";
  out += "---  ----------  ----------  ------------  ---------------------------\r\n";
  try {
    for (const nlohmann::json& a : std::get<nlohmann::json>(list)) {
      // A disabled adapter has no IPv4 interface, so the table leaves it out.
      if (!a.value("enabled", true)) continue;
      std::string state = a.value("connected", true) ? "connected" : "disconnected";
      // at() throws when index or name is missing, which ends in the handler below; metric and mtu
      // fall back to 25 and 1500.
      out += fmt::format("{:>3}  {:>10}  {:>10}  {:<12}  {}\r\n", a.at("index").get<std::uint32_t>(),
                         a.value("metric", std::int64_t{25}), a.value("mtu", std::uint32_t{1500}), state,
                         a.at("name").get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    print(fmt::format("The emulated adapters cannot be read: {}\r\n\r\n", e.what()));
    return 1;
  }
  out += "\r\n";
  print(out);
  return 0;
}

}  // namespace netsh
