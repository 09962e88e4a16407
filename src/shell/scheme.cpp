#include "shell/scheme.hpp"

#include <string>
#include <vector>

namespace nimbolane::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool is_local_origin(std::string_view uri) {
  return uri.size() >= kLocalOrigin.size() && uri.substr(0, kLocalOrigin.size()) == kLocalOrigin &&
         (uri.size() == kLocalOrigin.size() || uri[kLocalOrigin.size()] == '/');
}

host::AssetResponse serve_scheme_request(const host::AssetTable& assets, std::string_view method,
                                         std::string_view raw_path) {
  if (method != "GET" && method != "HEAD") {
    std::string text = "method not allowed: " + std::string(method);
    return host::AssetResponse{405, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end())};
  }
  return host::serve_asset(assets, percent_decode(raw_path));
}

}  // namespace nimbolane::shell
