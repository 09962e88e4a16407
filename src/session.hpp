#pragma once
// The session file: our memory of the core processes we started, which
// outlive us when we are killed or crash. Every core the spawner starts adds
// one "kind:pid" line; only the start-up sweep of the next program start
// removes the file, once it has dealt with every record.
//
// Process ids are reused by Windows, so a recorded id is acted on only after
// the image behind it is found to be one of the core images.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::session {

struct SessionRecord {
  std::string kind;  // "xray", "sing-box" or "core" as written; whatever stood before the colon when read
  std::uint32_t pid = 0;
  bool operator==(const SessionRecord&) const = default;
};

inline constexpr std::array<std::string_view, 4> kCoreImageNames = {
    "xray.exe", "sing-box.exe", "xray-x86_64-pc-windows-msvc.exe", "sing-box-x86_64-pc-windows-msvc.exe"};

// True when `image_name`, with A to Z folded to lower case (nothing else), is a core image name.
bool is_core_image_name(std::string_view image_name);

// "session.pids" in the program's private folder (paths::session_file);
// nothing when that folder cannot be used.
std::optional<std::string> session_pidfile_path(os::Os& os);

struct SessionLines {
  std::vector<SessionRecord> records;  // in file order
  std::size_t dropped = 0;             // lines that hold no record (not UTF-8, no colon, no valid id)
};

// Each line of a session file's text judged on its own.
SessionLines parse_session_lines(std::string_view text);
// The records of a session file's text, in order; unreadable lines are skipped.
std::vector<SessionRecord> parse_session_records(std::string_view text);
// The file's text for `records`: one "kind:pid" line each, in order.
std::string session_file_text(const std::vector<SessionRecord>& records);

// The records of the session file; empty when there is no path or no readable
// file. Lines that hold no record are dropped: the count goes to standard
// error and the file is rewritten with the records that were kept. Never fails.
std::vector<SessionRecord> read_session_records(os::Os& os);

// Appends "kind:pid" and a line feed in one write. Failures go to standard
// error and never reach the caller.
void append_session_record(os::Os& os, std::string_view kind, std::uint32_t pid);

// The file name of the process's executable image in its own letter case, or
// nothing when the process cannot be opened or queried.
std::optional<std::string> process_image_name(os::Os& os, std::uint32_t pid);

// Ends the process forcibly and waits up to 3,000 ms for it to be gone.
void terminate_pid(os::Os& os, std::uint32_t pid);

// Ends the recorded cores that an earlier run left running and removes the
// session file. Fails when a recorded core survives.
Fallible<void> sweep_leftover_cores(os::Os& os);

}  // namespace nimbolane::session
