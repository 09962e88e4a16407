#include "commands/connection/system_proxy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {

Fallible<std::unique_ptr<os::RegKey>> open_internet_settings_key(os::Registry& registry) {
  return registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Write);
}

Fallible<void> write_proxy_enable(os::RegKey& key, std::uint32_t value) {
  return key.set_value("ProxyEnable", os::kRegDword, os::reg_dword_bytes(value));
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

using SavedJson = nlohmann::json;

// The values the switch writes, whose earlier state is kept and brought back.
constexpr std::array<const char*, 3> kSwitchedValues = {"ProxyEnable", "ProxyServer", "ProxyOverride"};

std::string hex(const std::vector<std::uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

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

std::optional<os::RegValue> saved_value(const SavedJson& entry) {
  if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_number_unsigned() ||
      !entry.contains("data") || !entry["data"].is_string())
    return std::nullopt;
  auto data = unhex(entry["data"].get<std::string>());
  if (!data) return std::nullopt;
  return os::RegValue{entry["type"].get<std::uint32_t>(), std::move(*data)};
}

// What the key held before our first enable, when it was kept: the record
// is in the key itself, so that it outlives a crash while connected and the
// next start's switch-off finds it. It is the user's own key and the user's
// own text, so it is read like any other input: a record that does not make
// sense is dropped, and the switch-off then only clears the flag.
struct SavedRecord {
  bool present = false;            // the value exists, usable or not
  std::optional<SavedJson> saved;  // a JSON object
};

SavedRecord read_saved(os::Registry& registry) {
  SavedRecord record;
  auto opened = registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Read);
  if (!opened) return record;
  auto value = (*opened)->query_value(kSavedProxyValue);
  if (!value) return record;
  record.present = true;
  if (value->type != os::kRegSz) return record;
  SavedJson saved = SavedJson::parse(os::reg_sz_text(value->data), nullptr, false);
  if (saved.is_object()) record.saved = std::move(saved);
  return record;
}

// Keeps the values as they are now, unless a record of the values before an
// earlier enable is already there (a reconnect, or a crash while connected).
Fallible<void> save_user_proxy(os::Registry& registry, os::RegKey& writer) {
  if (read_saved(registry).saved) return {};
  auto opened = registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Read);
  if (!opened) return opened.failure();
  auto& reader = **opened;
  SavedJson saved = SavedJson::object();
  for (const char* name : kSwitchedValues) {
    auto value = reader.query_value(name);
    if (value) {
      saved[name] = {{"type", value->type}, {"data", hex(value->data)}};
    } else if (value.code() == os::kErrorFileNotFound) {
      saved[name] = nullptr;
    } else {
      return value.failure();
    }
  }
  return writer.set_value(kSavedProxyValue, os::kRegSz, os::reg_sz_bytes(saved.dump()));
}

// Puts the kept values back and drops the record; false when there was no
// usable record.
bool restore_user_proxy(os::Registry& registry, os::RegKey& writer) {
  SavedRecord record = read_saved(registry);
  if (!record.present) return false;
  auto& saved = record.saved;
  bool usable = saved.has_value();
  std::vector<std::pair<const char*, std::optional<os::RegValue>>> values;
  for (const char* name : kSwitchedValues) {
    if (!usable) break;
    if (!saved->contains(name)) {
      usable = false;
      break;
    }
    const SavedJson& entry = (*saved)[name];
    if (entry.is_null()) {
      values.emplace_back(name, std::nullopt);
      continue;
    }
    auto value = saved_value(entry);
    if (!value) {
      usable = false;
      break;
    }
    values.emplace_back(name, std::move(value));
  }
  if (usable) {
    for (auto& [name, value] : values) {
      if (value) {
        (void)writer.set_value(name, value->type, value->data);
      } else {
        (void)writer.delete_value(name);
      }
    }
  }
  (void)writer.delete_value(kSavedProxyValue);
  return usable;
}

}  // namespace

commands::Result enable_system_proxy(os::Os& os, std::uint16_t port) {
  log::out(fmt::format("[Nimbolane] Enabling system proxy on port {}", port));
  std::string server = fmt::format("127.0.0.1:{}", port);

  auto opened = open_internet_settings_key(*os.registry);
  std::optional<std::string> failure;
  if (!opened) {
    failure = "Failed to open registry: " + opened.error();
  } else {
    // The key closes when `key` goes out of scope, on every path.
    std::unique_ptr<os::RegKey> key = std::move(*opened);
    // The enable flag goes first: the other two only matter once it is set.
    // Before it, the user's own settings are kept, or nothing is written.
    if (auto e0 = save_user_proxy(*os.registry, *key); !e0) {
      failure = "Failed to keep the previous proxy settings: " + e0.error();
    } else if (auto e1 = write_proxy_enable(*key, 1); !e1) {
      failure = "Failed to set ProxyEnable: " + e1.error();
    } else if (auto e2 = key->set_value("ProxyServer", os::kRegSz, os::reg_sz_bytes(server)); !e2) {
      failure = "Failed to set ProxyServer: " + e2.error();
    } else if (auto e3 = key->set_value("ProxyOverride", os::kRegSz, os::reg_sz_bytes(kProxyBypassList)); !e3) {
      failure = "Failed to set ProxyOverride: " + e3.error();
    } else {
      start_proxy_refresh_thread(*os.registry);
    }
  }
  if (failure) {
    // What was written stays: the controller answers every failed connect with
    // disable_system_proxy, which clears the flag again.
    log::out(fmt::format("[Nimbolane] Failed to enable proxy: {}", *failure));
    return commands::CommandError{*failure};
  }
  log::out("[Nimbolane] System proxy enabled successfully");
  return commands::Result::none();
}

void disable_system_proxy(os::Os& os) {
  auto opened = open_internet_settings_key(*os.registry);
  if (opened) {
    // The user's own server, bypass list and flag come back as they were
    // before the first enable; without a record only the flag is cleared.
    if (!restore_user_proxy(*os.registry, **opened)) (void)write_proxy_enable(**opened, 0);
    opened->reset();
  }
  // Even when the key could not be opened: WinINet may still hold settings
  // from before, and a refresh costs nothing.
  start_proxy_refresh_thread(*os.registry);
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
