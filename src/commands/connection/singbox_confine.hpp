#pragma once
// The sing-box configuration the elevated core runs in tunnel mode. The front
// end's builder writes it, and the page that hands it over is no authority:
// sing-box can write log files, serve a control API (which downloads a web
// interface), keep a cache file, fetch rule sets and listen anywhere. The
// configuration the core runs is rebuilt to the builder's shape from a list of
// what each object may hold: the tunnel inbound and local inbounds on
// loopback, the local SOCKS proxy, direct and block outbounds, plain DNS
// servers and route rules without rule sets; nothing that names a file or an
// address to download from.
#include <string>
#include <string_view>

#include "fallible.hpp"

namespace nimbolane::connection {

// `config` held to that shape, members in their original order; the
// builder's own configurations come out as they went in. A text that is not
// one JSON object, or that parse_core_config refuses, is refused.
Fallible<std::string> confine_singbox_config(std::string_view config);

}  // namespace nimbolane::connection
