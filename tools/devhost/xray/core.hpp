#pragma once
// What the Xray stand-in's modes share: where Debian's v2ray core and its
// API client live, the Xray environment translated for them, and Xray's
// version line.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devhost/output.hpp"

namespace xray {

using Args = std::vector<std::string>;

// The v2ray core and its control tool, found on PATH (the devhost folder
// holds neither) or in /usr/bin; nothing when the package is not installed.
std::optional<std::string> find_v2ray();
std::optional<std::string> find_v2ctl();

// The environment v2ray needs to behave as Xray would with ours:
// XRAY_LOCATION_ASSET becomes V2RAY_LOCATION_ASSET.
std::vector<std::pair<std::string, std::string>> core_environment();

// A copy of the v2ray binary named "xray.exe" in a folder beside this
// program, refreshed when the package's binary changed. Running the copy
// makes the core's own process carry the image name "xray.exe". Empty, with
// `error` set, when it cannot be made.
std::string core_copy(std::string& error);

// v2ray's "V2Ray 4.34.0 (user) 20230518 (go1.19.8 linux/amd64)" in Xray's
// words: "Xray 4.34.0 (Xray, Penetrates Everything.) 20230518 (go1.19.8 linux/amd64)".
std::string xray_version_line(const std::string& v2ray_line);


}  // namespace xray
