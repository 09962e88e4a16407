#pragma once
// The program's own pages: which addresses are its content, and how the
// "app" scheme answers a request. The same rules for every shell.
#include <string_view>

#include "host/assets.hpp"

namespace nimbolane::shell {

inline constexpr const char* kScheme = "app";
// The page origin of the program's own content.
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// Whether a page's address is the program's own content: the local origin
// itself or a path below it, never a host that merely begins the same way.
bool is_local_origin(std::string_view uri);

// The answer of the "app" scheme to one request: only GET and HEAD are
// served (a page can POST to the scheme with fetch), the path is
// percent-decoded and looked up in the asset table.
host::AssetResponse serve_scheme_request(const host::AssetTable& assets, std::string_view method,
                                         std::string_view raw_path);

}  // namespace nimbolane::shell
