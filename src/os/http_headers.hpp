#pragma once
// What both HTTP clients refuse to put on the wire.
#include "fallible.hpp"
#include "os/http.hpp"

namespace nimbolane::os {

// Whether the request's headers can be sent, and why not. A CR or LF in a name
// or value would end the header early and let the rest of the text stand as
// headers (or a whole request) of its own; a NUL cuts it short at the
// library's C boundary.
Fallible<void> check_headers(const HttpRequest& request);

}  // namespace nimbolane::os
