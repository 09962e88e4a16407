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
    if (auto word = word_after(vol.out, "Serial")) serial = *word;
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
