#pragma once
// What both HTTP clients decide once a response's headers are in: whether it
// sends the caller elsewhere, and where to, as an absolute address. Written
// once so that the flavours cannot disagree about a redirect; the clients only
// hand over the status and the raw Location header.
#include <optional>
#include <string>
#include <string_view>

namespace nimbolane::os {

// The statuses the caller follows: 301, 302, 303, 307 and 308.
bool is_redirect_status(long status);

// `reference` resolved against the absolute address `base` (RFC 3986,
// section 5, strict form) the way a browser resolves a Location: dot segments
// removed, the scheme in lower case, the base's fragment dropped, spaces and
// bytes above 0x7F percent-encoded. Nothing when `base` has no scheme or
// `reference` holds a control character.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// For a redirect status with a usable Location (trimmed, not empty, and
// resolvable against `request_url`): its target. Nothing otherwise, and the
// response is then an ordinary one whose body is read like any other.
std::optional<std::string> redirect_target(long status, std::optional<std::string_view> location,
                                           std::string_view request_url);

}  // namespace nimbolane::os
