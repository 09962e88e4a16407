#pragma once
// The device identity sent to the service and to subscription servers: the
// Windows machine GUID, or the computer name and the system volume's serial.
// Computed afresh on every call; nothing keeps it.
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "os/os.hpp"

namespace nimbolane::connection {

// Never fails: what cannot be read falls back (an empty computer name, a
// serial of "unknown"), so every request that sends it is still made.
std::string get_hwid(os::Os& os);

// `text` with a backslash put before each double quote, and nothing else
// changed: for placing the identity into a JSON text written by hand.
std::string escape_json_quotes(std::string_view text);

// get_device_id.
void register_device_id(commands::Bodies& bodies);

}  // namespace nimbolane::connection
