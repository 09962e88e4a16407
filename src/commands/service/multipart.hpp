#pragma once
// Uploads as multipart/form-data bodies built in memory: a boundary from the
// clock, text parts, one file part, the closing delimiter, and the local file
// the page names read with bounds of its own.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/service/frame.hpp"

namespace nimbolane::service {

inline constexpr std::string_view kBoundaryPrefix = "----WebKitFormBoundary";
// The largest file an upload carries: what the feedback form promises.
inline constexpr std::size_t kMaxUploadFile = 10 * 1024 * 1024;
// An upload is bounded as a whole: time enough for the largest file over a
// slow line, but not a silent service for ever.
inline constexpr std::chrono::milliseconds kUploadTimeout{300000};

// The wall-clock time as decimal nanoseconds since the Unix epoch, "0" before it.
std::string make_boundary(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One multipart body under construction, with its boundary.
struct FormBody {
  std::string boundary = std::string(kBoundaryPrefix) + make_boundary();
  std::string bytes;

  // "Content-Type" announcing this body.
  Header content_type() const;
};

void write_text_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view value);
void write_file_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view file_name,
                     std::string_view content_type, std::string_view bytes);
void write_closing_delimiter(std::string& body, std::string_view boundary);

// The content type of a file by its extension (the text after the last ".",
// or the whole name without one).
std::string_view mime_for_file(std::string_view file_name);

// The last component of a path (either slash separates), or "attachment".
std::string upload_file_name(std::string_view path);

// A local file to upload, read whole: its bytes; nothing when it is not there
// (or its information cannot be read); or why not, in the words the page
// shows ("Failed to open file: …", "Failed to read file: …").
Fallible<std::optional<std::string>> read_upload_file(const std::string& path, std::size_t limit = kMaxUploadFile);

}  // namespace nimbolane::service
