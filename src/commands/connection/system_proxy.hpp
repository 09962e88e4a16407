#pragma once
// The Windows system proxy (the per-user WinINet settings), pointed at the
// Xray core's local HTTP inbound while connected outside tunnel mode. The
// registry is the only record: the values found before the first enable are
// kept beside them in the same key (kSavedProxyValue) and put back by the
// switch-off, also by the one at the next start after a crash.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

inline constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyBypassList = "<local>;localhost;127.*;10.*;192.168.*";
// REG_SZ, JSON: each switched value's type and bytes (hex) as found, or null
// when it did not exist.
inline constexpr const char* kSavedProxyValue = "NimbolaneSavedProxy";

// HKCU's Internet Settings key, opened for writing only; never created.
Fallible<std::unique_ptr<os::RegKey>> open_internet_settings_key(os::Registry& registry);
Fallible<void> write_proxy_enable(os::RegKey& key, std::uint32_t value);

// Tells WinINet that the settings changed and makes it re-read them; both
// answers are ignored.
void notify_proxy_change(os::Registry& registry);
// Starts one detached thread that runs notify_proxy_change and ends. It is
// never joined: the last registry write wins whichever refresh runs last.
void start_proxy_refresh_thread(os::Registry& registry);

commands::Result enable_system_proxy(os::Os& os, std::uint16_t port);
// Puts back the values kept by the first enable (or, without such a record,
// clears the enable flag) and refreshes. Never fails; the setup hook and the
// tray's Exit call it too.
void disable_system_proxy(os::Os& os);

void register_system_proxy(commands::Bodies& bodies);

}  // namespace nimbolane::connection
