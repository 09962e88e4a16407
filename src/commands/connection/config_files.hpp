#pragma once
// The cores' configuration files: the front end builds each configuration and
// hands its JSON text to `write_config`; we store it in app_data_dir, where
// the start and stop routines read it. Each text is rebuilt first
// (confine_xray_config, confine_singbox_config): the cores run as administrator.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/dispatch.hpp"
#include "os/os.hpp"
#include "paths.hpp"

namespace nimbolane::connection {

using paths::app_data_dir;
using paths::kSingboxConfigFile;
using paths::kXrayConfigFile;

// "singbox-config.json" for the core type "singbox" exactly, "xray-config.json" otherwise.
std::string_view config_file_name(const std::optional<std::string>& core_type);

// Stores `config` in its file, confined; null, or the failed step's own error description.
commands::Result write_config(os::Os& os, const std::string& config, const std::optional<std::string>& core_type);

// `write_config` and `read_core_log`.
void register_core_file_commands(commands::Bodies& bodies);

}  // namespace nimbolane::connection
