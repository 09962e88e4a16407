#include "session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "os/private_files.hpp"
#include "paths.hpp"
#include "text/paths.hpp"
#include "log.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace nimbolane::session {
namespace {

// How long the sweep lets one taskkill run take before giving up on it.
constexpr auto kTaskkillTimeout = std::chrono::seconds(10);
constexpr auto kTerminateWait = std::chrono::milliseconds(3000);

std::string last_component(const std::string& path) {
  auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return path;
  std::string name = path.substr(sep + 1);
  return name.empty() ? path : name;
}

}  // namespace

bool is_core_image_name(std::string_view image_name) {
  return std::any_of(kCoreImageNames.begin(), kCoreImageNames.end(),
                     [&](std::string_view core) { return text::ascii_iequal(image_name, core); });
}

std::optional<std::string> session_pidfile_path(os::Os& os) { return paths::session_file(os); }

namespace {

// One line's record; nothing for a line that holds none.
// The file's readers and writers of this process, one at a time: a reader
// that rewrites the file must not drop a record appended meanwhile (a core's
// watcher reads it as the core ends, outside the core lock).
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<SessionRecord> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto pid = text::parse_unsigned<std::uint32_t>(text::trim_unicode(line.substr(colon + 1)));
  if (!pid || *pid == 0) return std::nullopt;
  return SessionRecord{std::string(text::trim_unicode(line.substr(0, colon))), *pid};
}

}  // namespace

SessionLines parse_session_lines(std::string_view text) {
  SessionLines out;
  for (std::string_view line : text::lines_of(text)) {
    // A damaged line costs its own record only: judged alone, the rest of the
    // file still names the cores that are running.
    std::optional<SessionRecord> record;
    if (text::valid_utf8(line)) record = parse_line(line);
    if (record)
      out.records.push_back(std::move(*record));
    else
      ++out.dropped;
  }
  return out;
}

std::vector<SessionRecord> parse_session_records(std::string_view text) { return parse_session_lines(text).records; }

std::string session_file_text(const std::vector<SessionRecord>& records) {
  std::string out;
  for (const SessionRecord& r : records) out += fmt::format("{}:{}\n", r.kind, r.pid);
  return out;
}

std::vector<SessionRecord> read_session_records(os::Os& os) {
  auto path = session_pidfile_path(os);
  if (!path) return {};
  std::lock_guard lk(file_lock());
  auto text = paths::read_state_file(*path);
  if (!text || !*text) return {};
  SessionLines lines = parse_session_lines(**text);
  if (lines.dropped == 0) return std::move(lines.records);
  // Left in place, the bad lines would be met again by every reader and at
  // every start; the file keeps what can still be read.
  log::err(fmt::format("[Nimbolane] session: dropped {} unreadable line(s) of the session file, kept {} record(s)",
                       lines.dropped, lines.records.size()));
  if (auto rewritten = paths::replace_file(*path, session_file_text(lines.records)); !rewritten)
    log::err(fmt::format("[Nimbolane] session: failed to rewrite pidfile {}: {}", *path, rewritten.error()));
  return std::move(lines.records);
}

void append_session_record(os::Os& os, std::string_view kind, std::uint32_t pid) {
  auto path = session_pidfile_path(os);
  if (!path) return;
  // The file lives in the private folder and is replaced whole: starts are
  // serialised by the core lock, and the file's other users by its own, so no
  // record is lost between read and write.
  std::lock_guard lk(file_lock());
  auto current = paths::read_state_file(*path);
  if (!current) {
    log::err(fmt::format("[Nimbolane] session: failed to open pidfile {}: {}", *path, current.error()));
    return;
  }
  std::string text = current->value_or("");
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("{}:{}\n", kind, pid);
  if (auto written = paths::replace_file(*path, text); !written)
    log::err(fmt::format("[Nimbolane] session: failed to append PID: {}", written.error()));
}

std::optional<std::string> process_image_name(os::Os& os, std::uint32_t pid) {
  auto path = os.processes->image_path(pid);
  if (!path) return std::nullopt;
  return last_component(*path);
}

void terminate_pid(os::Os& os, std::uint32_t pid) { os.processes->terminate(pid, 1, kTerminateWait); }

Fallible<void> sweep_leftover_cores(os::Os& os) {
  auto records = read_session_records(os);
  if (records.empty()) return {};

  // sing-box first: it routes the system's traffic into Xray, so it goes before Xray does.
  std::stable_partition(records.begin(), records.end(), [](const SessionRecord& r) { return r.kind == "sing-box"; });
  log::out(fmt::format("[Nimbolane] session: startup sweep — {} recorded PIDs", records.size()));

  for (const SessionRecord& r : records) {
    auto name = process_image_name(os, r.pid);
    if (!name) continue;
    if (!is_core_image_name(*name)) {
      log::out(fmt::format("[Nimbolane] session: PID {} recorded as {} is now {} — skipping (PID recycled)", r.pid,
                           r.kind, *name));
      continue;
    }
    log::out(fmt::format("[Nimbolane] session: terminating orphan {} PID {} (image {})", r.kind, r.pid, *name));
    os::RunOptions opts;
    opts.timeout = kTaskkillTimeout;
    os.runner->run({"taskkill", "/F", "/T", "/PID", std::to_string(r.pid)}, opts);
    terminate_pid(os, r.pid);
    if (process_image_name(os, r.pid))
      return failure(fmt::format("Could not stop previous {} process PID {}", r.kind, r.pid));
  }

  if (auto path = session_pidfile_path(os)) (void)os::remove_private_file(*path);
  return {};
}

}  // namespace nimbolane::session
