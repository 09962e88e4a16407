/*
 * Builds multipart/form-data bodies by appending to a string the caller owns, and reads the local
 * file that such a body carries. Each part opens with a boundary line, so the boundary passed to
 * the writers must be the one that content_type() announces. The closing delimiter goes last,
 * because a reader takes it as the end of the body. File name and content type are worked out from
 * the path text alone, without looking at the file's bytes.
 */
#include "commands/service/multipart.hpp"

#include <fmt/format.h>

#include "os/private_files.hpp"
#include "picked_files.hpp"
#include "text/paths.hpp"
#include "text/unicode_lower.hpp"

namespace nimbolane::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCrlf = "\r\n";

// A part or file name between the quotes of a Content-Disposition line, with
// the three characters that could end the quotes or the line written the way
// browsers write them, so that a name can never add a header or a part.
void append_quoted_name(std::string& body, std::string_view name) {
  body.push_back('"');
  for (char c : name) {
    switch (c) {
      case '"':
        body.append("%22");
        break;
      case '\r':
        body.append("%0D");
        break;
      case '\n':
        body.append("%0A");
        break;
      default:
        body.push_back(c);
    }
  }
  body.push_back('"');
}

// Leaves the disposition line open: write_text_part ends it at once, while write_file_part first
// adds the file name to it.
void append_disposition(std::string& body, std::string_view boundary, std::string_view name) {
  body.append("--").append(boundary).append(kCrlf);
  body.append("Content-Disposition: form-data; name=");
  append_quoted_name(body, name);
}

}  // namespace

std::string make_boundary(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return ns < 0 ? "0" : std::to_string(ns);
}

// The boundary can stand unquoted here because the default one consists of hyphens, letters and
// digits.
Header FormBody::content_type() const { return {"Content-Type", "multipart/form-data; boundary=" + boundary}; }

void write_text_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  append_disposition(body, boundary, name);
  // The first line break ends the disposition line, the second makes the empty line that separates
  // a part's headers from its content.
  body.append(kCrlf).append(kCrlf);
  body.append(value).append(kCrlf);
}

void write_file_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view file_name,
                     std::string_view content_type, std::string_view bytes) {
  append_disposition(body, boundary, name);
  body.append("; filename=");
  append_quoted_name(body, file_name);
  body.append(kCrlf);
  body.append("Content-Type: ").append(content_type).append(kCrlf).append(kCrlf);
  body.append(bytes).append(kCrlf);
}

void write_closing_delimiter(std::string& body, std::string_view boundary) {
  body.append("--").append(boundary).append("--").append(kCrlf);
}

std::string_view mime_for_file(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  // "photo.PNG" gives "PNG", lowered to "png" and so image/png; "report." gives an empty extension
  // and falls through to the general type.
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  std::string lower = text::unicode_lower(ext);
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"}, {"log", "text/plain"}, {"zip", "application/zip"},
  };
  for (const Type& t : kTypes)
    if (t.ext == lower) return t.type;
  return "application/octet-stream";
}

std::string upload_file_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // With trailing separators already gone, "logs/app.log/" yields "app.log", and a path of nothing
  // but separators yields the fallback name.
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (name.empty() || name == "." || name == "..") return "attachment";
  return std::string(name);
}

Fallible<std::optional<std::string>> read_upload_file(const std::string& path, std::size_t limit) {
  // We read as administrator: only a file the user picked in a dialog during
  // this run, and only while it is still that file.
  picked::PickedFiles& picked = picked::picked_files();
  if (!picked.allows(path)) return failure(fmt::format("Failed to open file: forbidden path: {}", path));
  // Only a lookup that succeeds and finds nothing counts as a missing file; after a failed lookup
  // the read below decides.
  if (auto there = os::user_file_identity(path); there && !*there) return std::optional<std::string>();
  auto bytes = picked.read(path, limit);
  if (!bytes) {
    // The size case is recognised by how the error text ends, so it depends on the read keeping
    // that ending.
    if (std::string_view(bytes.error()).ends_with(os::kLargerThanExpected))
      return failure(fmt::format("Failed to read file: the file is larger than {} bytes", limit));
    return failure(fmt::format("Failed to open file: {}", bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace nimbolane::service
