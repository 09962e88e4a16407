#pragma once
// Reading a core configuration that arrived through the page before anything
// walks it. Both cores read their configuration with Go's JSON decoder, which
// matches a member to a field without regard to case and lets the last of
// several matches win: "listen" checked here and "Listen" read by the core
// would be two different members. So an object holding two names that the
// decoder would take for one is refused, and so is a text too large or too
// deeply nested to be walked safely by the elevated program.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fallible.hpp"

namespace nimbolane::connection {

using CoreJson = nlohmann::ordered_json;

// Far above any provider's configuration (the largest seen hold a few
// thousand routing entries, well under a megabyte).
inline constexpr std::size_t kMaxCoreConfigBytes = 8 * 1024 * 1024;
// The deepest configuration either core knows is about a dozen levels.
inline constexpr int kMaxCoreConfigDepth = 64;

// A member name as Go's decoder compares it with a field name: ASCII letters
// in lower case, and the two non-ASCII letters that fold onto ASCII ones
// (KELVIN SIGN onto "k", LATIN SMALL LETTER LONG S onto "s").
std::string folded_member_name(std::string_view name);

// Whether a value the core reads as a domain or address condition makes it
// open a file: "ext:file:tag", "ext-ip:…", "ext-domain:…" (any case, after
// blanks and a negating "!"), or a "geosite:"/"geoip:" form whose tag reads
// like a path (a separator, a colon or ".."). Plain "geosite:cn" and
// "geoip:private" read the geo files the program stages itself.
bool names_asset_reference(std::string_view value);

// Whether `url` is an http(s) address of a public host name: a name of
// letters (the last label not a number), with a dot, none of the names kept
// for the local machine or network ("localhost", ".local", ".internal",
// ".home.arpa", ...), no address literal and no user part. The name itself
// is not resolved.
bool is_public_web_address(std::string_view url);

// `text` as one JSON object (comments allowed, as both cores allow them), or
// a refusal that begins with "The <core> configuration is". Nothing recursive
// runs on a text that is refused for its size or depth.
Fallible<CoreJson> parse_core_config(std::string_view text, std::string_view core);

// The configuration as the core reads it: one line, members in their order.
std::string core_config_text(const CoreJson& config);

}  // namespace nimbolane::connection
