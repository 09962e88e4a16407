#pragma once
// The Windows system proxy (the per-user WinINet settings), pointed at the
// Xray core's local HTTP inbound while connected outside tunnel mode: for the
// LAN and for every dial-up and VPN entry of the phone book, through WinINet's
// per-connection options, with automatic detection and a configuration script
// (which would win over a manual proxy) off while connected.
//
// The options found before the first enable are kept as a record in the
// Internet Settings key (kSavedProxyValue), so that it outlives a crash. Every
// switch-off (disconnect, the tray's Exit, the next start, the installer) undoes
// only what is ours: a connection whose proxy is a loopback address on our
// HTTP port gets its kept options back (or, with no record of it, only its
// proxy flag cleared); a proxy of the user's own stays exactly as it is.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

inline constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyBypassList = "<local>;localhost;127.*;10.*;192.168.*";
// REG_SZ, JSON: {"port": N, "connections": [{"name", "flags", "server",
// "bypass", "autoconfig_url"}]}, the LAN named "". Earlier versions kept the
// LAN's three raw values instead ({"ProxyEnable": {"type", "data"} ...});
// such a record is still put back.
inline constexpr const char* kSavedProxyValue = "NimbolaneSavedProxy";
// The HTTP inbound's port when nothing recorded another one.
inline constexpr std::uint16_t kDefaultHttpPort = 10809;

// HKCU's Internet Settings key, opened for writing only; never created.
Fallible<std::unique_ptr<os::RegKey>> open_internet_settings_key(os::Registry& registry);

// Whether a proxy server text ("host:port", or "scheme=host:port" entries
// separated by semicolons) names only loopback addresses on `port`.
bool points_at_inbound(std::string_view server, std::uint16_t port);

// Tells WinINet that the settings changed and makes it re-read them; both
// answers are ignored.
void notify_proxy_change(os::Registry& registry);
// Starts one detached thread that runs notify_proxy_change and ends. It is
// never joined: the last change wins whichever refresh runs last.
void start_proxy_refresh_thread(os::Registry& registry);

commands::Result enable_system_proxy(os::Os& os, std::uint16_t port);
// Undoes what is ours (see above), drops the record and refreshes. Never
// fails; the setup hook, the tray's Exit and the installer call it too.
void disable_system_proxy(os::Os& os);

void register_system_proxy(commands::Bodies& bodies);

}  // namespace nimbolane::connection
