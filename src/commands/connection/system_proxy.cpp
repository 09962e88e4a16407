#include "commands/connection/system_proxy.hpp"

#include <fmt/format.h>

#include <string>
#include <thread>

#include "commands/dispatch.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {

std::variant<std::unique_ptr<os::RegKey>, os::OsError> open_internet_settings_key(os::Registry& registry) {
  return registry.open_key(os::RegRoot::CurrentUser, kInternetSettingsKey, os::RegAccess::Write);
}

std::optional<os::OsError> write_proxy_enable(os::RegKey& key, std::uint32_t value) {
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

commands::Result enable_system_proxy(os::Os& os, std::uint16_t port) {
  log::out(fmt::format("[Nimbolane] Enabling system proxy on port {}", port));
  std::string server = fmt::format("127.0.0.1:{}", port);

  auto opened = open_internet_settings_key(*os.registry);
  std::optional<std::string> failure;
  if (auto* e = std::get_if<os::OsError>(&opened)) {
    failure = "Failed to open registry: " + e->message;
  } else {
    // The key closes when `key` goes out of scope, on every path.
    std::unique_ptr<os::RegKey> key = std::move(std::get<std::unique_ptr<os::RegKey>>(opened));
    // The enable flag goes first: the other two only matter once it is set.
    if (auto e1 = write_proxy_enable(*key, 1)) {
      failure = "Failed to set ProxyEnable: " + e1->message;
    } else if (auto e2 = key->set_value("ProxyServer", os::kRegSz, os::reg_sz_bytes(server))) {
      failure = "Failed to set ProxyServer: " + e2->message;
    } else if (auto e3 = key->set_value("ProxyOverride", os::kRegSz, os::reg_sz_bytes(kProxyBypassList))) {
      failure = "Failed to set ProxyOverride: " + e3->message;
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
  if (auto* key = std::get_if<std::unique_ptr<os::RegKey>>(&opened)) {
    write_proxy_enable(**key, 0);
    key->reset();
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
