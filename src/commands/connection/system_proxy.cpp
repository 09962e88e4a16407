#include "commands/connection/system_proxy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace nimbolane::connection {

Fallible<std::unique_ptr<os::RegKey>> open_internet_settings_key(os::Registry& registry) {
  return registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Write);
}

void notify_proxy_change(os::Registry& registry) {
  registry.internet_set_option(os::kInternetOptionSettingsChanged);
  registry.internet_set_option(os::kInternetOptionRefresh);
}

void start_proxy_refresh_thread(os::Registry& registry) {
  try {
    std::thread([&registry] { notify_proxy_change(registry); }).detach();
  } catch (...) {
    // Without a thread the new settings would never be announced.
    runtime::internal_fault(std::current_exception());
  }
}

namespace {

bool is_loopback_host(std::string_view host) {
  if (text::ascii_iequal(host, "localhost") || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, written as a dotted quad.
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// One "host:port" entry, with an optional "scheme=" or "scheme://" in front.
bool entry_points_at(std::string_view entry, std::uint16_t port) {
  if (auto eq = entry.find('='); eq != std::string_view::npos) entry = entry.substr(eq + 1);
  if (auto scheme = entry.find("://"); scheme != std::string_view::npos) entry = entry.substr(scheme + 3);
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = entry.substr(0, colon), digits = entry.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == port && is_loopback_host(host);
}

}  // namespace

bool points_at_inbound(std::string_view server, std::uint16_t port) {
  bool any = false;
  size_t start = 0;
  while (start <= server.size()) {
    size_t end = server.find_first_of("; \t", start);
    std::string_view entry = server.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!entry.empty()) {
      if (!entry_points_at(entry, port)) return false;
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return any;
}

namespace {

using Json = nlohmann::json;
using Options = os::ConnectionProxy;

// What the first enable found, and the port it pointed the proxy at.
struct Record {
  std::uint16_t port = kDefaultHttpPort;
  std::map<std::string, Options> connections;
  // An earlier version's record: the LAN's enable flag, server and bypass
  // list only, as raw values (nothing: the value did not exist).
  bool legacy = false;
  std::optional<std::uint32_t> legacy_enable;
  std::optional<std::string> legacy_server, legacy_bypass;
};

struct ReadRecord {
  bool present = false;          // the value exists, usable or not
  std::optional<Record> record;  // it made sense
};

std::optional<std::vector<std::uint8_t>> unhex(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// An earlier version's entry: null (absent) or {"type", "data" in hex}.
bool legacy_entry(const Json& saved, const char* name, std::optional<os::RegValue>& out) {
  if (!saved.contains(name)) return false;
  const Json& e = saved[name];
  if (e.is_null()) return true;
  if (!e.is_object() || !e.contains("type") || !e["type"].is_number_unsigned() || !e.contains("data") ||
      !e["data"].is_string())
    return false;
  auto data = unhex(e["data"].get<std::string>());
  if (!data) return false;
  out = os::RegValue{e["type"].get<std::uint32_t>(), std::move(*data)};
  return true;
}

std::optional<Record> legacy_record(const Json& saved) {
  std::optional<os::RegValue> enable, server, bypass;
  if (!legacy_entry(saved, "ProxyEnable", enable) || !legacy_entry(saved, "ProxyServer", server) ||
      !legacy_entry(saved, "ProxyOverride", bypass))
    return std::nullopt;
  Record r;
  r.legacy = true;
  if (enable) r.legacy_enable = os::reg_dword_value(enable->data).value_or(0);
  if (server) r.legacy_server = os::reg_sz_text(server->data);
  if (bypass) r.legacy_bypass = os::reg_sz_text(bypass->data);
  return r;
}

// The record is in the user's own key, so it is read like any other input: a
// record that does not make sense is dropped, as if there were none.
std::optional<Record> parse_record(const Json& saved) {
  if (!saved.is_object()) return std::nullopt;
  if (saved.contains("ProxyEnable")) return legacy_record(saved);
  if (!saved.contains("port") || !saved["port"].is_number_unsigned() || saved["port"].get<std::uint64_t>() > 65535 ||
      !saved.contains("connections") || !saved["connections"].is_array())
    return std::nullopt;
  Record r;
  r.port = static_cast<std::uint16_t>(saved["port"].get<std::uint64_t>());
  for (const Json& c : saved["connections"]) {
    if (!c.is_object()) return std::nullopt;
    for (const char* key : {"name", "server", "bypass", "autoconfig_url"})
      if (!c.contains(key) || !c[key].is_string()) return std::nullopt;
    if (!c.contains("flags") || !c["flags"].is_number_unsigned() || c["flags"].get<std::uint64_t>() > 0xFFFFFFFFu)
      return std::nullopt;
    Options o;
    o.flags = c["flags"].get<std::uint32_t>();
    o.server = c["server"].get<std::string>();
    o.bypass = c["bypass"].get<std::string>();
    o.autoconfig_url = c["autoconfig_url"].get<std::string>();
    r.connections[c["name"].get<std::string>()] = std::move(o);
  }
  return r;
}

ReadRecord read_record(os::Registry& registry) {
  ReadRecord read;
  auto opened = registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Read);
  if (!opened) return read;
  auto value = (*opened)->query_value(kSavedProxyValue);
  if (!value) return read;
  read.present = true;
  if (value->type != os::kRegSz) return read;
  read.record = parse_record(Json::parse(os::reg_sz_text(value->data), nullptr, false));
  return read;
}

Fallible<void> write_record(os::RegKey& writer, const Record& r) {
  Json connections = Json::array();
  for (const auto& [name, o] : r.connections)
    connections.push_back(Json{{"name", name},
                               {"flags", o.flags},
                               {"server", o.server},
                               {"bypass", o.bypass},
                               {"autoconfig_url", o.autoconfig_url}});
  Json saved{{"port", r.port}, {"connections", std::move(connections)}};
  return writer.set_value(kSavedProxyValue, os::kRegSz, os::reg_sz_bytes(saved.dump()));
}

// The connections WinINet keeps options for: the LAN ("") first, then the
// phone book's entries. A phone book that cannot be read leaves the LAN.
std::vector<std::string> connection_names(os::Registry& registry) {
  std::vector<std::string> names{""};
  if (auto ras = registry.ras_entries())
    for (const std::string& n : *ras)
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

std::string connection_label(const std::string& name) {
  return name.empty() ? "the LAN" : fmt::format("\"{}\"", name);
}

// An earlier version's LAN record as options: it never changed automatic
// detection or the configuration script, so those stay as they are now.
Options legacy_options(const Record& r, const Options& now) {
  Options o;
  o.flags = os::kProxyTypeDirect | (now.flags & (os::kProxyTypeAutoDetect | os::kProxyTypeAutoProxyUrl));
  if (r.legacy_enable.value_or(0) != 0) o.flags |= os::kProxyTypeProxy;
  o.server = r.legacy_server.value_or("");
  o.bypass = r.legacy_bypass.value_or("");
  o.autoconfig_url = now.autoconfig_url;
  return o;
}

}  // namespace

commands::Result enable_system_proxy(os::Os& os, std::uint16_t port) {
  log::out(fmt::format("[Nimbolane] Enabling system proxy on port {}", port));
  os::Registry& registry = *os.registry;
  std::string server = fmt::format("127.0.0.1:{}", port);

  auto fail = [](const std::string& text) -> commands::Result {
    // What was set stays: the controller answers every failed connect with
    // disable_system_proxy, which puts the kept options back.
    log::out(fmt::format("[Nimbolane] Failed to enable proxy: {}", text));
    return commands::CommandError{text};
  };

  // The record lives in this key; it is also where WinINet keeps the LAN's.
  auto opened = open_internet_settings_key(registry);
  if (!opened) return fail("Failed to open registry: " + opened.error());
  std::unique_ptr<os::RegKey> key = std::move(*opened);

  std::vector<std::string> names = connection_names(registry);
  std::map<std::string, Options> now;
  for (const std::string& name : names) {
    auto options = registry.query_connection_proxy(name);
    if (!options) {
      if (name.empty()) return fail("Failed to read the proxy settings of the LAN: " + options.error());
      continue;  // an entry that went away as we looked
    }
    now[name] = *options;
  }

  // The user's own options are kept before anything of theirs is changed. A
  // record already there (a reconnect, or a crash while connected) holds the
  // options from before our first enable: it is kept, with any connection
  // that is new since then added as it is now.
  ReadRecord earlier = read_record(registry);
  Record record;
  if (earlier.record) {
    record = *earlier.record;
    if (record.legacy) {
      Options lan = legacy_options(record, now[""]);
      record = Record{};
      record.connections[""] = lan;
    }
  }
  for (const auto& [name, options] : now)
    if (!record.connections.count(name)) record.connections[name] = options;
  record.port = port;
  if (auto kept = write_record(*key, record); !kept)
    return fail("Failed to keep the previous proxy settings: " + kept.error());

  // Ours, and nothing that would win over it: no automatic detection, no
  // configuration script.
  Options ours;
  ours.flags = os::kProxyTypeDirect | os::kProxyTypeProxy;
  ours.server = server;
  ours.bypass = kProxyBypassList;
  for (const auto& [name, options] : now) {
    if (auto set = registry.set_connection_proxy(name, ours); !set)
      return fail(fmt::format("Failed to set the proxy of {}: {}", connection_label(name), set.error()));
  }
  start_proxy_refresh_thread(registry);
  log::out("[Nimbolane] System proxy enabled successfully");
  return commands::Result::none();
}

void disable_system_proxy(os::Os& os) {
  os::Registry& registry = *os.registry;
  auto opened = open_internet_settings_key(registry);
  if (opened) {
    ReadRecord read = read_record(registry);
    Record record = read.record.value_or(Record{});
    std::vector<std::string> names = connection_names(registry);
    for (const auto& [name, options] : record.connections)
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    for (const std::string& name : names) {
      auto current = registry.query_connection_proxy(name);
      if (!current) continue;
      // Only a proxy that is ours: one the user set since stays theirs.
      if ((current->flags & os::kProxyTypeProxy) == 0 || !points_at_inbound(current->server, record.port)) continue;
      Options back;
      if (record.legacy && name.empty()) {
        back = legacy_options(record, *current);
      } else if (auto kept = record.connections.find(name); kept != record.connections.end()) {
        back = kept->second;
      } else {
        back = *current;
        back.flags &= ~os::kProxyTypeProxy;
      }
      (void)registry.set_connection_proxy(name, back);
    }
    if (read.present) (void)(*opened)->delete_value(kSavedProxyValue);
    opened->reset();
  }
  // Even when the key could not be opened: WinINet may still hold settings
  // from before, and a refresh costs nothing.
  start_proxy_refresh_thread(registry);
}

void register_system_proxy(commands::Bodies& bodies) {
  bodies.sync("enable_system_proxy", [](const commands::Args& args, commands::Context& ctx) {
    return enable_system_proxy(*ctx.os, args.u16(0));
  });
  bodies.sync("disable_system_proxy", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    disable_system_proxy(*ctx.os);
    return commands::Result::none();
  });
}

}  // namespace nimbolane::connection
