/*
 * Parses a core's JSON text under limits on size, depth and repeated names, and judges single
 * strings taken from it: whether a value would make the core open a file, and whether a URL names
 * a public host. These checks all compare through folded_member_name, so two spellings that it
 * folds together are treated as one. parse_core_config refuses from inside the parse, through a
 * callback that throws, and hands the refusal back as a failure; core_config_text turns a tree
 * back into text. No state is kept between calls.
 */
#include "commands/connection/config_json.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace nimbolane::connection {
namespace {

// Thrown from the parser's callback: the parse stops where the text is
// refused, before the rest of it is read.
struct Refused {
  std::string why;
};

// A name quoted in a refusal: the provider chose it, so it is cut short and
// shown as JSON would write it.
std::string shown_name(const std::string& name) {
  constexpr std::size_t kShown = 40;
  std::string cut = name.size() > kShown ? name.substr(0, kShown) : name;
  // The cut at 40 bytes can fall inside a multi-byte character. The replace handler writes a
  // replacement character there, where the strict one would throw while a refusal is being worded.
  return CoreJson(cut).dump(-1, ' ', true, CoreJson::error_handler_t::replace);
}

}  // namespace

bool names_asset_reference(std::string_view value) {
  std::size_t start = 0;
  // Blanks and "!" are skipped in any mix, so " ! ext:a.dat:x" is still seen to begin with "ext:".
  while (start < value.size() && (value[start] == ' ' || value[start] == '\t' || value[start] == '\n' ||
                                  value[start] == '\r' || value[start] == '!'))
    ++start;
  std::string folded = folded_member_name(value.substr(start));
  // Gives what follows `head`, or nothing when the value does not begin with it. The view points
  // into `folded`, which must outlive it.
  auto after = [&folded](std::string_view head) -> std::optional<std::string_view> {
    if (folded.size() < head.size() || std::string_view(folded).substr(0, head.size()) != head) return std::nullopt;
    return std::string_view(folded).substr(head.size());
  };
  if (after("ext:") || after("ext-")) return true;
  for (std::string_view head : {"geosite:", "geoip:"}) {
    // "geosite:cn" leaves the tag "cn" and passes on to false; "geoip:../x" leaves "../x", which
    // answers true.
    if (auto tag = after(head))
      return tag->find_first_of("/\\:") != std::string_view::npos || tag->find("..") != std::string_view::npos;
  }
  return false;
}

bool is_public_web_address(std::string_view url) {
  std::string folded = folded_member_name(url);
  std::string_view u(folded);
  // The length of the matched prefix, with 0 meaning neither scheme, so it serves as both the test
  // and the cut.
  std::size_t scheme = u.substr(0, 8) == "https://" ? 8 : u.substr(0, 7) == "http://" ? 7 : 0;
  if (scheme == 0) return false;
  std::string_view rest = u.substr(scheme);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part ("a@b") and a bracketed address literal are both refused here.
  if (authority.find_first_of("@[]\\%") != std::string_view::npos) return false;
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.find(':') != std::string_view::npos) return false;
  // The sizes differ exactly when a colon follows the host. "example.com:" then has an empty port
  // and is refused. The limit of five digits keeps std::stoul in range, and "99999" falls to the
  // comparison with 65535.
  if (host.size() != authority.size()) {
    std::string_view port = authority.substr(host.size() + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535)
      return false;
  }
  // One closing dot is the root of a full name, so "localhost." must be judged as "localhost". A
  // second one stays and gives an empty label below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253 || host.find('.') == std::string_view::npos) return false;
  // Labels of letters, digits and hyphens, the last one not all digits (which
  // would make the name an address in one of its many spellings).
  std::size_t start = 0;
  std::string_view last;
  // The bound is <= so that a host still ending in a dot gets one more pass, with an empty label,
  // and is refused.
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  if (last.substr(0, 2) == "0x") return false;
  for (std::string_view local : {"localhost", "local", "internal", "lan", "home", "intranet", "corp", "private",
                                 "localdomain", "invalid", "test", "onion"})
    if (last == local) return false;
  auto ends_with = [host](std::string_view tail) {
    return host.size() >= tail.size() && host.substr(host.size() - tail.size()) == tail;
  };
  return !ends_with(".home.arpa") && !ends_with(".in-addr.arpa") && !ends_with(".ip6.arpa");
}

std::string folded_member_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Works on bytes. The two special letters take three and two bytes, so `i` moves on by the extra
  // ones; other non-ASCII bytes are copied unchanged.
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Fallible<CoreJson> parse_core_config(std::string_view text, std::string_view core) {
  if (text.size() > kMaxCoreConfigBytes)
    return failure(fmt::format("The {} configuration is too large: {} bytes, at most {}", core, text.size(),
                               kMaxCoreConfigBytes));

  // One list of folded names per object that is open at this point of the text.
  std::vector<std::unordered_map<std::string, std::string>> open;
  // `open` follows the nesting of objects, so a key is compared only with the names of its own
  // object. Arrays count towards the depth but get no list, having no names. The outermost
  // container has depth 0: 64 levels pass and the 65th throws.
  auto watch = [&](int depth, CoreJson::parse_event_t event, CoreJson& parsed) {
    using E = CoreJson::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      // `depth` counts the containers around this one.
      if (depth >= kMaxCoreConfigDepth)
        throw Refused{fmt::format("The {} configuration is nested deeper than {} levels", core, kMaxCoreConfigDepth)};
      if (event == E::object_start) open.emplace_back();
    } else if (event == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == E::key && !open.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      std::string folded = folded_member_name(name);
      // On a clash emplace keeps the earlier entry, so at->second is the first spelling and `name`
      // the second. An exact repeat of a name clashes too.
      auto [at, fresh] = open.back().emplace(std::move(folded), name);
      if (!fresh)
        throw Refused{fmt::format("The {} configuration is ambiguous: one object holds both {} and {}, which the "
                                  "core reads as the same member",
                                  core, shown_name(at->second), shown_name(name))};
    }
    return true;
  };

  CoreJson parsed;
  try {
    parsed = CoreJson::parse(text, watch, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const Refused& r) {
    return failure(r.why);
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("The {} configuration is not valid JSON: {}", core, e.what()));
  }
  if (!parsed.is_object()) return failure(fmt::format("The {} configuration is not a JSON object", core));
  return parsed;
}

std::string core_config_text(const CoreJson& config) {
  // The strict handler throws on a string that is not UTF-8. The parser refuses such text, so only
  // a string put into the tree afterwards could cause it.
  return config.dump(-1, ' ', false, CoreJson::error_handler_t::strict);
}

}  // namespace nimbolane::connection
