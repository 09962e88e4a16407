#pragma once
// Quick looks at the running system: whether a core process exists, whether
// the local SOCKS port answers, whether the tunnel interface is there, who
// owns a listening port and which programs run. The start and stop routines
// share the helpers; four commands expose them to the front end.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

inline constexpr std::array<std::string_view, 2> kXrayImageNames = {"xray.exe", "xray-x86_64-pc-windows-msvc.exe"};
inline constexpr std::array<std::string_view, 2> kSingboxImageNames = {"sing-box.exe",
                                                                        "sing-box-x86_64-pc-windows-msvc.exe"};

// The address the sing-box configuration gives the tunnel interface.
inline constexpr std::string_view kTunAddress = "172.19.0.1";

// True when a running process's image name is one of `names`; one process
// snapshot per name, and a snapshot that fails counts as no match. Any
// program's process counts: a core's presence is own_core_running's question.
bool any_process_running(os::Os& os, std::span<const std::string_view> names);

enum class CoreKind { Xray, Singbox };

// The cores of that kind that this program started: the session file's
// records of the kind (or of an unnamed "core"), each alive now and of one of
// the kind's images. Another program's core of the same name is not among
// them, nor a recorded id that the system has since given to someone else.
std::vector<std::uint32_t> own_core_pids(os::Os& os, CoreKind kind);
bool own_core_running(os::Os& os, CoreKind kind);

// True when a row of "netsh interface show interface" names exactly that
// interface (letter case aside, as Windows compares interface names).
bool interface_list_names(std::string_view listing, std::string_view name);
// True when "netsh interface ipv4 show addresses" shows `address` as a whole
// value (172.19.0.10 is not 172.19.0.1).
bool address_list_holds(std::string_view listing, std::string_view address);

// True when netsh lists an interface of that name, or failing that an IPv4
// address "172.19.0.1" (the tunnel adapter can appear under another name).
bool tun_address_present(os::Os& os, std::string_view interface_name);

// The owner of the first IPv4 listener on `port` bound to 0.0.0.0 or to an
// address in 127.0.0.0/8; nothing when there is none or the table cannot be read.
std::optional<std::uint32_t> find_port_owner(os::Os& os, std::uint16_t port);

// One connection attempt to 127.0.0.1:`port`, closed at once; nothing is sent.
bool local_port_accepts(os::Os& os, std::uint16_t port, std::chrono::milliseconds timeout);

// The command bodies, for tests that call them directly.
bool get_core_status(os::Os& os);
std::string check_connection_health(os::Os& os, bool tun_mode, const std::optional<std::string>& tun_interface_name,
                                    std::uint16_t socks_port);
std::array<bool, 2> check_running_state(os::Os& os, std::uint16_t socks_port);
commands::Result get_running_processes(os::Os& os);

void register_presence_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
