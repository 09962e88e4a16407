/*
 * Decides what a web view may load, which page messages count as genuine, and what the custom
 * scheme answers. Navigation checks the address against the local origin first and considers the
 * browser only after that. A bridge key is generated, written into the script text, and later
 * compared with the key a message brings. Requests pass a method check and one round of decoding
 * before the asset lookup. Apart from the policy text, which is built once, nothing is kept
 * between calls.
 */
#include "shell/scheme.hpp"

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <build_settings.hpp>

#include "shell/bridge_script.hpp"

namespace nimbolane::shell {
namespace {

// "scheme://host[:port]" of an absolute http(s) address, or nothing: a policy
// source must not carry a path, and a malformed setting adds no source at all.
std::string origin_of(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = address.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty()) return {};
    // A space or semicolon let through here would end the source or the directive in the policy
    // text, so one character outside this set discards the whole address.
    for (char c : rest)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
        return {};
    return std::string(scheme) + std::string(rest);
  }
  return {};
}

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
    // Needs two hex digits after the percent sign: "%41" becomes "A", while "%4" or "%zz" is
    // copied unchanged. Decoded output is not scanned again, so "%2541" yields "%41".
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

Navigation navigation_verdict(std::string_view uri, bool user_gesture) {
  if (is_local_origin(uri)) return Navigation::Load;
  // Only the address is lowered, so the scheme passed in must already be lower case.
  auto starts = [&](std::string_view scheme) {
    if (uri.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    return true;
  };
  if (user_gesture && (starts("https://") || starts("http://"))) return Navigation::OpenInBrowser;
  return Navigation::Refuse;
}

std::string new_bridge_key() {
  std::random_device source;  // the system's entropy source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = source();
    // Takes the lowest four bits first, eight digits per word, which makes 32 digits in all.
    for (int j = 0; j < 8; ++j, word >>= 4) key.push_back(kHex[word & 15]);
  }
  return key;
}

std::string bridge_script_with_key(std::string_view key) {
  std::string script(kBridgeScript);
  std::string_view placeholder(kBridgeKeyPlaceholder);
  if (auto at = script.find(placeholder); at != std::string::npos) script.replace(at, placeholder.size(), key);
  return script;
}

bool carries_bridge_key(std::string_view message_key, std::string_view key) {
  // An empty key matches nothing, not even an empty message key.
  if (key.empty() || message_key.size() != key.size()) return false;
  unsigned diff = 0;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how much of the key matched.
  for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(message_key[i] ^ key[i]);
  return diff == 0;
}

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

std::string content_security_policy(std::string_view analytics_address, std::string_view site_address) {
  std::string connect = "connect-src 'self' https://firebaseinstallations.googleapis.com https://fcmregistrations.googleapis.com";
  // An address without a usable origin leaves the directive at its fixed sources.
  if (auto o = origin_of(analytics_address); !o.empty()) connect += " " + o;
  std::string img = "img-src 'self' data: blob:";
  if (auto o = origin_of(site_address); !o.empty()) img += " " + o;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " + img +
         "; font-src 'self' data:; " + connect +
         "; worker-src 'self'; media-src 'self'; frame-src 'none'; child-src 'none'; frame-ancestors 'none'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string content_security_policy() {
  static const std::string policy = content_security_policy(build::kAnalyticsHost, build::kSiteBase);
  return policy;
}

}  // namespace nimbolane::shell
