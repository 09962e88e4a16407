#include "commands/connection/config_json.hpp"

#include <fmt/format.h>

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
  return CoreJson(cut).dump(-1, ' ', true, CoreJson::error_handler_t::replace);
}

}  // namespace

std::string folded_member_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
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
  return config.dump(-1, ' ', false, CoreJson::error_handler_t::strict);
}

}  // namespace nimbolane::connection
