#pragma once
// What both HTTP clients refuse to put on the wire.
#include <optional>
#include <string>

#include "os/http.hpp"

namespace nimbolane::os {

// Why the request's headers cannot be sent, or nothing. A CR or LF in a name
// or value would end the header early and let the rest of the text stand as
// headers (or a whole request) of its own; a NUL cuts it short at the
// library's C boundary.
std::optional<std::string> header_fault(const HttpRequest& request);

}  // namespace nimbolane::os
