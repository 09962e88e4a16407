#pragma once
// The program's own pages: which addresses are its content, and how the
// "app" scheme answers a request. The same rules for every shell.
#include <string>
#include <string_view>

#include "host/assets.hpp"

namespace nimbolane::shell {

inline constexpr const char* kScheme = "app";
// The page origin of the program's own content.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// Whether a page's address is the program's own content: the local origin
// itself or a path below it, never a host that merely begins the same way.
bool is_local_origin(std::string_view uri);

// The page's policy. It talks to the back end only through the bridge, so it
// needs its own origin for scripts, styles, images, fonts and workers, inline
// styles because the widget kit's style engine inserts its rules as style
// elements, data and blob images for the icons and the QR code reader; beyond
// that only what the page itself reaches by design: the analytics ingestion
// address and the push registration service (connect), and the service's web
// site, whose support chat images the page shows (img). No frames in it and no
// framing of it, no plugins, no form posts.
std::string content_security_policy();
// The policy for the given origins, which are cut to scheme, host and port.
std::string content_security_policy(std::string_view analytics_address, std::string_view site_address);

// What a view does with a navigation of its main frame or of a sub-frame:
// only the program's own pages load in it; a web address the user followed
// (a link they clicked) opens in their browser; everything else is refused.
enum class Navigation { Load, OpenInBrowser, Refuse };
Navigation navigation_verdict(std::string_view uri, bool user_gesture);

// A fresh random key for one view's bridge (128 bits, hex), the bridge script
// carrying it, and whether a message carries it.
std::string new_bridge_key();
std::string bridge_script_with_key(std::string_view key);
bool carries_bridge_key(std::string_view message_key, std::string_view key);

// The answer of the "app" scheme to one request: only GET and HEAD are
// served (a page can POST to the scheme with fetch), the path is
// percent-decoded and looked up in the asset table.
host::AssetResponse serve_scheme_request(const host::AssetTable& assets, std::string_view method,
                                         std::string_view raw_path);

}  // namespace nimbolane::shell
