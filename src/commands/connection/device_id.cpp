#include "commands/connection/device_id.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
namespace {

// Both tools answer within moments; the bound only guards against a hung one.
constexpr std::chrono::seconds kToolTimeout{10};

// The last white-space-separated word of `line` (valid UTF-8), or empty.
std::string_view last_word(std::string_view line) {
  std::string_view rest = text::trim_unicode(line);
  size_t begin = 0;
  for (size_t i = 0; i < rest.size();) {
    size_t len = 0;
    bool space = text::is_unicode_space(text::decode_at(rest, i, len));
    i += len;
    if (space) begin = i;
  }
  return rest.substr(begin);
}

// The last word of the first line of `output` that contains `marker`.
std::optional<std::string> word_after(const std::string& output, std::string_view marker) {
  std::string text = text::lossy_utf8(output);
  for (std::string_view line : text::lines_of(text)) {
    if (line.find(marker) != std::string_view::npos) return std::string(last_word(line));
  }
  return std::nullopt;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// vol's serial number, "1A2B-3C4D", found by its form rather than by the
// words around it: they are in the system's language ("Volume Serial Number
// is", "Серийный номер тома:", "Volumeseriennummer:"). The serial is on the
// last line vol prints; a label of the same form comes before it. Nothing
// when no word has that form.
std::optional<std::string> volume_serial(const std::string& output) {
  std::string text = text::lossy_utf8(output);
  std::optional<std::string> found;
  for (std::string_view line : text::lines_of(text)) {
    for (size_t i = 0; i + 9 <= line.size(); ++i) {
      std::string_view w = line.substr(i, 9);
      // A word of its own: blanks or a colon before it, blanks or a full stop after.
      bool before_ok = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t' || line[i - 1] == ':';
      bool after_ok = i + 9 == line.size() || line[i + 9] == ' ' || line[i + 9] == '\t' || line[i + 9] == '\r' ||
                      line[i + 9] == '.';
      bool shape = w[4] == '-';
      for (size_t k = 0; shape && k < 9; ++k)
        if (k != 4 && !is_hex(w[k])) shape = false;
      if (shape && before_ok && after_ok) found = std::string(w);
    }
  }
  return found;
}

os::RunResult run_tool(os::Os& os, std::vector<std::string> argv) {
  os::RunOptions opts;
  opts.timeout = kToolTimeout;
  return os.runner->run(argv, opts);
}

}  // namespace

std::string get_hwid(os::Os& os) {
  os::RunResult reg = run_tool(os, {"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  // Its exit status is not judged: what it printed decides.
  if (reg.status != os::RunResult::Status::NotStarted) {
    if (auto guid = word_after(reg.out, "MachineGuid")) return *guid;
  }

  std::string name = os.env->get("COMPUTERNAME").value_or("");
  if (text::lossy_utf8(name) != name) name.clear();  // not valid text counts as unset
  std::string serial = "unknown";
  os::RunResult vol = run_tool(os, {"cmd", "/c", "vol c:"});
  if (vol.status != os::RunResult::Status::NotStarted) {
    if (auto word = volume_serial(vol.out)) serial = *word;
  }
  return name + "-" + serial;
}

std::string escape_json_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void register_device_id(commands::Bodies& bodies) {
  bodies.sync("get_device_id", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    return commands::Json(get_hwid(*ctx.os));
  });
}

}  // namespace nimbolane::connection
