/*
 * Turns a raw Location value into an absolute address, and compares addresses by origin and
 * scheme. redirect_target trims the value and hands it to resolve_reference, which percent-encodes
 * it, splits it and the base with split_uri, merges the parts and joins them into text again.
 * origin_of and is_downgrade start from the same split. No state is kept between calls, and input
 * that cannot be resolved or has no origin gives nullopt.
 */
#include "os/http_redirect.hpp"

#include <cstdint>

#include "text/ascii.hpp"

namespace nimbolane::os {
namespace {

// A URI reference split the way RFC 3986 (appendix B) splits one.
struct UriParts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  for (char c : s)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

UriParts split_uri(std::string_view s) {
  UriParts u;
  // A colon ends a scheme only before the first "/", "?" or "#": "a/b:c" is all path.
  size_t colon = s.find(':');
  size_t first_delim = s.find_first_of("/?#");
  if (colon != std::string_view::npos && (first_delim == std::string_view::npos || colon < first_delim) &&
      is_scheme(s.substr(0, colon))) {
    u.scheme = text::ascii_lowered(s.substr(0, colon));
    s.remove_prefix(colon + 1);
  }
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?#");
    u.authority = std::string(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  // The fragment is cut off before the query is looked for, since a "?" after the "#" belongs to
  // the fragment.
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t q = s.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  u.path = std::string(s);
  return u;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string in) {
  std::string out;
  // Each pass shortens `in`, so the loop ends. "/a/b/../c" moves "/a" and "/b" to `out`, then
  // "/../c" becomes "/c" and takes "/b" back, giving "/a/c".
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      // Two characters go, not three: the second slash starts the next segment.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      // Drops the last segment with its slash. With `out` already empty nothing happens, so
      // "/../x" gives "/x" and cannot climb above the root.
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// Servers do send spaces and raw UTF-8 in a Location; browsers encode them,
// and so do we. A control character is no part of any address.
std::optional<std::string> encoded_reference(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would break the
    // comparisons and the table index below.
    auto b = static_cast<std::uint8_t>(ch);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
    // "%" passes through unchanged, so a Location that is already encoded is not encoded twice.
    if (b == ' ' || b >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  auto encoded = encoded_reference(reference);
  if (!encoded) return std::nullopt;
  UriParts b = split_uri(base), r = split_uri(*encoded), t;
  if (!b.scheme) return std::nullopt;
  // RFC 3986 section 5.2.2, strict form.
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            // The reference replaces what follows the base's last slash: "c" against "/a/b" gives
            // "/a/c".
            size_t slash = b.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  // An address of the web's own schemes always has a path, if only "/".
  if (t.authority && t.path.empty() && (*t.scheme == "http" || *t.scheme == "https")) t.path = "/";
  std::string out = *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  // Without an authority a path may not begin with "//": written out as it
  // is, "x:" + "//h/p" would name the host h. "/." keeps it a path.
  if (!t.authority && t.path.rfind("//", 0) == 0) out += "/.";
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

std::optional<std::string> redirect_target(long status, std::optional<std::string_view> location,
                                           std::string_view request_url) {
  if (!is_redirect_status(status) || !location) return std::nullopt;
  std::string value = text::ascii_trimmed(*location);
  // An empty reference would resolve to the request's own address, so it counts as no redirect.
  if (value.empty()) return std::nullopt;
  return resolve_reference(request_url, value);
}

std::optional<std::string> origin_of(std::string_view url) {
  UriParts u = split_uri(url);
  if (!u.scheme || !u.authority || (*u.scheme != "http" && *u.scheme != "https")) return std::nullopt;
  std::string_view authority = *u.authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host holds colons of its own, so only a colon right after the "]" starts a
  // port.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = *u.scheme == "https" ? "443" : "80";
  // Past this check the port is digits only; leading zeros are then dropped so that "0443" equals
  // "443".
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  return *u.scheme + "://" + text::ascii_lowered(host) + ":" + std::string(port);
}

bool is_downgrade(std::string_view from, std::string_view to) {
  // An address without a scheme counts as not https, so going from https to one is a downgrade.
  // split_uri lowers the scheme, so "HTTPS" matches too.
  auto scheme = [](std::string_view url) { return split_uri(url).scheme.value_or(""); };
  return scheme(from) == "https" && scheme(to) != "https";
}

}  // namespace nimbolane::os
