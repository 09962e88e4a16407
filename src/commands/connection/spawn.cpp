#include "commands/connection/spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "text/paths.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "session.hpp"
#include "shell/shell.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
using text::strip_extended_prefix;
namespace {

namespace fs = std::filesystem;
using commands::CommandError;

constexpr std::string_view kAssetVariable = "XRAY_LOCATION_ASSET";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last path component, ignoring trailing separators and "." components;
// empty when there is none (an empty path, a root, or a path ending in "..").
std::string_view file_name_of(std::string_view path) {
  while (true) {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    size_t sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (name == "." && sep != std::string_view::npos) {
      path = path.substr(0, sep);
      continue;
    }
    if (name == "." || name == ".." || (name.size() == 2 && name[1] == ':')) return {};
    return name;
  }
}

// The folder part of `path`, or nothing when it has none ("xray.exe" alone).
std::optional<std::string> parent_of(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, sep);
  // A root keeps its separator: "/" and "C:\" are folders, "" and "C:" are not.
  if (parent.empty() || parent.back() == ':') parent = path.substr(0, sep + 1);
  return std::string(parent);
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

std::int64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The file's last `max_bytes` bytes as text, moved forward past a character
// cut at the start; fails with the reason they could not be read as UTF-8
// text. Only the tail is read: a tunnel core's debug log grows for the whole
// connection. The file is read with the same care it was made with: a link
// planted in its place would have us hand another file's content to the page.
Fallible<std::string> read_utf8_tail(os::Os& os, const std::string& name, size_t max_bytes) {
  auto tail = os.processes->read_private_file_tail(paths::temp_base(os), paths::core_log_folders(), name, max_bytes);
  if (!tail) return tail.failure();
  std::string out = std::move(tail).value();
  if (out.size() == max_bytes) {
    size_t skip = 0;
    while (skip < out.size() && text::is_continuation_byte(out[skip])) ++skip;
    out.erase(0, skip);
  }
  if (!text::valid_utf8(out)) return failure("stream did not contain valid UTF-8");
  return out;
}

// A core name names a file in the log folder and nothing else: the front end
// passes log names, and a separator or drive would let it read any ".log" file.
bool is_plain_name(std::string_view name) {
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

}  // namespace

std::string core_log_name(std::string_view executable) {
  std::string_view name = file_name_of(executable);
  if (name.empty()) return "core";
  // The stem: the name without its last extension; a leading dot starts no extension.
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

std::string core_kind(std::string_view log_name) {
  if (log_name.find("sing-box") != std::string_view::npos) return "sing-box";
  if (log_name.find("xray") != std::string_view::npos) return "xray";
  return "core";
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out + "\"";
}

std::variant<SpawnedCore, CommandError> spawn_hidden(os::Os& os, std::string_view executable,
                                                      const std::vector<std::string>& args,
                                                      const std::optional<std::string>& asset_dir,
                                                      shell::AppHandle* app) {
  std::string exe = strip_extended_prefix(std::string(executable));
  std::vector<std::string> child_args;
  child_args.reserve(args.size());
  for (const auto& a : args) child_args.push_back(strip_extended_prefix(a));
  std::optional<std::string> working_dir = parent_of(exe);

  log::out(fmt::format("[Nimbolane] Spawning: {} {} in {}", exe, quoted_list(child_args), optional_text(working_dir)));

  os::SpawnRequest request;
  request.program = exe;
  request.args = child_args;
  request.working_dir = working_dir;
  if (asset_dir) {
    std::string assets = strip_extended_prefix(*asset_dir);
    request.extra_env.emplace_back(std::string(kAssetVariable), assets);
    log::out(fmt::format("[Nimbolane] Set {}={}", kAssetVariable, assets));
  }

  std::string log_name = core_log_name(exe);
  fs::path log_dir = to_path(core_log_dir(os));
  std::string log_path = path_text(log_dir / to_path(log_name + ".log"));

  // The temporary folder is not ours alone: the folders are made private and
  // neither they nor the file are followed when someone planted a link there.
  std::error_code ec;
  fs::create_directories(to_path(paths::temp_base(os)), ec);  // creating the log file reports what matters
  std::unique_ptr<os::OutputFile> out_file, err_file;
  auto created = os.processes->create_private_output_file(paths::temp_base(os), paths::core_log_folders(),
                                                          log_name + ".log");
  if (!created) {
    log::out(fmt::format("[Nimbolane] Failed to create core log {}: {}", log_path, created.error()));
  } else {
    out_file = std::move(*created);
    // Both streams share one open file so their lines land in the order written.
    err_file = out_file->duplicate();
    request.stdout_file = out_file.get();
    request.stderr_file = err_file.get();
    log::out(fmt::format("[Nimbolane] Core stdio -> {}", log_path));
  }

  auto started = os.processes->spawn_hidden(request);
  // Our copies of the log handles are not needed once the child has its own.
  out_file.reset();
  err_file.reset();
  if (!started) return CommandError{fmt::format("Failed to spawn {}: {}", exe, started.error())};
  auto child = std::move(*started);
  std::uint32_t pid = child->pid();

  session::append_session_record(os, core_kind(log_name), pid);

  auto alive = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread(watch_core, std::ref(os), std::move(child), alive, pid, log_name, app).detach();
  } catch (...) {
    // A core nobody watches would exit unseen: the front end would never reconnect.
    runtime::internal_fault(std::current_exception());
  }
  return SpawnedCore{alive, pid};
}

void watch_core(os::Os& os, std::unique_ptr<os::ChildProcess> child, AliveFlag alive, std::uint32_t pid,
                const std::string& log_name, shell::AppHandle* app) {
  std::optional<std::int32_t> code = child->wait();
  alive->store(false);

  auto records = session::read_session_records(os);
  bool expected = std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.pid == pid; });
  std::int64_t ts = unix_millis_now();

  log::out(fmt::format("[Nimbolane] Core '{}' exited: code={}, expected={}", log_name,
                       code ? fmt::format("Some({})", *code) : std::string("None"), expected));
  if (app == nullptr) return;
  // The payload's keys are in alphabetical order, which is the order they are sent in.
  shell::Json payload = {{"core", log_name},
                         {"exit_code", code ? shell::Json(*code) : shell::Json(nullptr)},
                         {"expected", expected},
                         {"ts", ts}};
  try {
    app->emit("core-exited", payload);
  } catch (...) {
    // Events are best effort; a watcher must not take the process down.
  }
}

std::variant<std::string, CommandError> read_core_log(os::Os& os, std::string_view core) {
  fs::path dir = to_path(core_log_dir(os));
  std::string file_name = std::string(core) + ".log";
  if (!is_plain_name(core))
    return CommandError{fmt::format("Failed to read {}{}: the core name is not a plain file name",
                                    path_text(dir / ""), file_name)};

  fs::path chosen = dir / to_path(file_name);
  std::error_code ec;
  if (!fs::exists(fs::status(chosen, ec))) {
    // The long-named executables log as "xray-x86_64-pc-windows-msvc.log";
    // asking for "xray" finds that when there is no plain "xray.log".
    std::string prefix = std::string(core) + "-";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = path_text(it->path().filename());
      if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
          name.compare(name.size() - 4, 4, ".log") == 0) {
        chosen = it->path();
        break;
      }
    }
  }

  auto tail = read_utf8_tail(os, path_text(chosen.filename()), kCoreLogTailBytes);
  if (!tail) return CommandError{fmt::format("Failed to read {}: {}", path_text(chosen), tail.error())};
  // What a core wrote for a console (sing-box colours its level names) is
  // shown on the page, quoted in errors and sent with the analytics: words only.
  return text::strip_terminal_escapes(std::move(tail).value());
}

asio::awaitable<commands::Result> read_core_log_command(commands::Args args, commands::Context& ctx) {
  // File reads stay off the main loop: the window waits for nothing on disk.
  auto r = co_await ctx.runtime->run_blocking([&] { return read_core_log(*ctx.os, args.text(0)); });
  if (auto* e = std::get_if<CommandError>(&r)) co_return *e;
  co_return commands::Json(std::move(std::get<std::string>(r)));
}

}  // namespace nimbolane::connection
