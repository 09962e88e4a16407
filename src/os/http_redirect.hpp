#pragma once
// What both HTTP clients decide once a response's headers are in: whether it
// sends the caller elsewhere, and where to, as an absolute address. Written
// once so that the flavours cannot disagree about a redirect; the clients only
// hand over the status and the raw Location header.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nimbolane::os {

// The request headers that tell a server which device this is, in the order
// the support chat sends them: a redirect to another origin takes none of them.
inline constexpr std::array<std::string_view, 3> kIdentityHeaders = {"HWID", "X-HWID", "X-Device-Id"};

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

// The origin of an absolute http or https address: the scheme and the host
// in lower case and the port (the scheme's own when none is given), as
// "https://host:443"; user information is no part of it. Nothing for other
// addresses.
std::optional<std::string> origin_of(std::string_view url);

// Whether a request to `from` may be sent on to `to`: never from https to
// anything but https, since the request and its answer would then cross the
// network readable and changeable by anyone on the way.
bool is_downgrade(std::string_view from, std::string_view to);

}  // namespace nimbolane::os
