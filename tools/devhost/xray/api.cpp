// "xray api statsquery" and "xray api stats" through v2ctl's StatsService
// calls. v2ctl prints protobuf text blocks and leaves a zero counter without a
// value line; Xray prints JSON with the same omission, in one of two forms
// (Xray's public source, main/commands/all/api):
//   1.5.9 to 1.8.23   protobuf's JSON mapping (protojson), on one line, an
//                     int64 as a decimal text: {"stat":[{"name":"…", "value":"1234"}]}
//   1.8.24 and later  its own marshaller, indented, numbers: "value": 1234
// The later form is the default; NIMBOLANE_XRAY_STATS_FORM=protojson gives
// the earlier one, so that the program is tried against both releases.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include "modes.hpp"
#include "os/posix/posix.hpp"
#include "text/lines.hpp"

namespace xray {
namespace {

using Json = nlohmann::ordered_json;

// v2ctl gives up on an unreachable core after 3 s; this bounds one that hangs.
constexpr auto kClientTimeout = std::chrono::seconds(10);

struct Flags {
  std::string server = "127.0.0.1:8080";
  std::string pattern, name;
  bool reset = false;
};

// Go's flag rules: "-f value", "-f=value", "--f" alike; a bool flag takes no
// separate value; flags end at the first other argument or at "--".
std::optional<std::string> parse_flags(const Args& args, bool single, Flags& flags) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    if (a == "reset") {
      flags.reset = !value || *value == "true" || *value == "1";
      continue;
    }
    std::string* target = nullptr;
    if (a == "s" || a == "server") {
      target = &flags.server;
    } else if (!single && a == "pattern") {
      target = &flags.pattern;
    } else if (single && a == "name") {
      target = &flags.name;
    } else if (a == "t" || a == "timeout") {
      if (!value && ++i >= args.size()) return "flag needs an argument: -" + a;
      continue;
    } else {
      return "flag provided but not defined: -" + a;
    }
    if (!value) {
      if (++i >= args.size()) return "flag needs an argument: -" + a;
      value = args[i];
    }
    *target = *value;
  }
  return std::nullopt;
}

// A text as a protobuf text-format string literal.
std::string text_literal(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text of a protobuf text-format string literal that starts at `s[0]`.
std::string unquoted(const std::string& s) {
  std::string out;
  if (s.empty() || s[0] != '"') return out;
  for (size_t i = 1; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && hex_digit(s[i + 1]) >= 0) v = v * 16 + hex_digit(s[++i]), ++n;
        out += static_cast<char>(v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') v = v * 8 + (s[++i] - '0'), ++n;
          out += static_cast<char>(v);
        } else {
          out += e;  // \" \' \\ \?
        }
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

struct Stat {
  std::string name;
  std::int64_t value = 0;
};

std::vector<Stat> parse_stats(const std::string& text) {
  std::vector<Stat> stats;
  bool inside = false;
  for (std::string_view raw : nimbolane::text::lines_of(text)) {
    std::string line = trimmed(std::string(raw));
    if (line == "stat: <" || line == "stat <" || line == "stat: {" || line == "stat {") {
      stats.push_back({});
      inside = true;
    } else if (line == ">" || line == "}") {
      inside = false;
    } else if (inside && line.rfind("name:", 0) == 0) {
      stats.back().name = unquoted(trimmed(line.substr(5)));
    } else if (inside && line.rfind("value:", 0) == 0) {
      stats.back().value = std::strtoll(trimmed(line.substr(6)).c_str(), nullptr, 10);
    }
  }
  return stats;
}

bool protojson_form() {
  const char* form = std::getenv("NIMBOLANE_XRAY_STATS_FORM");
  return form && std::string(form) == "protojson";
}

Json stat_json(const Stat& s) {
  Json j = {{"name", s.name}};
  if (s.value != 0) {
    if (protojson_form()) {
      j["value"] = std::to_string(s.value);
    } else {
      j["value"] = s.value;
    }
  }
  return j;
}

// protojson's one-line form puts a blank after each comma between members of
// an object and between elements; the indented form is the later releases'.
void print_json(const Json& j) {
  if (!protojson_form()) {
    devhost::out(j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    return;
  }
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string spaced;
  bool in_string = false, escaped = false;
  for (char c : text) {
    spaced += c;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',') {
      spaced += ' ';
    }
  }
  devhost::out(spaced + "\n");
}

// v2ctl's failure, the last line it wrote to standard error.
std::string failure_of(const std::string& err) {
  std::string last;
  for (std::string_view raw : nimbolane::text::lines_of(err)) {
    std::string line = trimmed(std::string(raw));
    if (!line.empty()) last = line;
  }
  for (size_t at; (at = last.find("v2ray.com/core/")) != std::string::npos;) last.erase(at, 15);
  return last.empty() ? "the API client failed" : last;
}

}  // namespace

int api(const Args& args) {
  if (args.empty() || (args[0] != "statsquery" && args[0] != "stats")) {
    devhost::err("xray api: unknown command; this core answers \"statsquery\" and \"stats\"\n");
    return 1;
  }
  bool single = args[0] == "stats";
  Flags flags;
  if (auto e = parse_flags({args.begin() + 1, args.end()}, single, flags)) {
    devhost::err(*e + "\n");
    return 2;
  }
  auto v2ctl = find_v2ctl();
  if (!v2ctl) {
    devhost::err("xray api: v2ctl is not installed (Debian package v2ray)\n");
    return 1;
  }
  std::string reset = flags.reset ? "true" : "false";
  std::string method = single ? "StatsService.GetStats" : "StatsService.QueryStats";
  std::string request = single ? "name: " + text_literal(flags.name) + " reset: " + reset
                               : "pattern: " + text_literal(flags.pattern) + " reset: " + reset;

  nimbolane::os::RunOptions options;
  options.timeout = kClientTimeout;
  nimbolane::os::posix::PosixRunner runner;
  auto r = runner.run({*v2ctl, "api", "--server=" + flags.server, method, request}, options);
  if (r.status == nimbolane::os::RunResult::Status::NotStarted) {
    devhost::err("xray api: cannot start v2ctl: " + r.error + "\n");
    return 1;
  }
  if (!r.succeeded()) {
    std::string why = r.status == nimbolane::os::RunResult::Status::TimedOut ? "timed out" : failure_of(r.err);
    if (why.find("failed to dial") != std::string::npos) {
      devhost::err("failed to dial " + flags.server + "\n");
    } else {
      devhost::err(std::string(single ? "failed to get stats: " : "failed to query stats: ") + why + "\n");
    }
    return 1;
  }

  std::vector<Stat> stats = parse_stats(r.out);
  if (single) {
    print_json(stats.empty() ? Json::object() : Json{{"stat", stat_json(stats.front())}});
    return 0;
  }
  if (stats.empty()) {
    print_json(Json::object());
    return 0;
  }
  Json list = Json::array();
  for (const Stat& s : stats) list.push_back(stat_json(s));
  print_json(Json{{"stat", list}});
  return 0;
}

}  // namespace xray
