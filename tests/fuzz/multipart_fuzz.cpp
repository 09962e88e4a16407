// Upload bodies built from what the page and the user's file hand over: a
// name, a value, a path and the file's bytes must never add a header or a
// part of their own.
#include <chrono>
#include <string>
#include <vector>

#include "commands/service/multipart.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;

namespace {

struct Part {
  std::vector<std::string> headers;
  std::string content;
};

// A strict reader of the body: the delimiter lines, each part's header lines
// up to the empty line, its content up to the CRLF before the next delimiter.
std::optional<std::vector<Part>> parse(const std::string& body, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  if (body.rfind(delimiter + "\r\n", 0) != 0) return std::nullopt;
  std::vector<Part> parts;
  size_t at = delimiter.size() + 2;
  for (;;) {
    Part part;
    for (;;) {
      size_t end = body.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      if (end == at) break;
      part.headers.push_back(body.substr(at, end - at));
      at = end + 2;
    }
    at += 2;
    size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) return std::nullopt;
    part.content = body.substr(at, next - at);
    parts.push_back(std::move(part));
    at = next + 2 + delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) return at + 4 == body.size() ? std::optional(parts) : std::nullopt;
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
  }
}

std::string as_quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  // name NUL value NUL path NUL bytes
  std::string_view field[4];
  for (int i = 0; i < 3; ++i) {
    auto [head, rest] = fuzz::split_at_nul(text);
    field[i] = head;
    text = rest;
  }
  field[3] = text;

  std::string file_name = service::upload_file_name(field[2]);
  fuzz::check(!file_name.empty() && file_name != "." && file_name != "..", "a file name is never empty or a folder");
  fuzz::check(file_name.find_first_of("/\\") == std::string::npos, "a file name is the last component only");
  std::string_view mime = service::mime_for_file(file_name);
  fuzz::check(mime.find_first_of("\r\n") == std::string_view::npos && mime.find('/') != std::string_view::npos,
              "a content type is one header value");

  service::FormBody form;
  form.boundary = std::string(service::kBoundaryPrefix) +
                  service::make_boundary(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // A boundary is the sender's choice precisely because content never holds it.
  for (auto f : field)
    if (f.find(form.boundary) != std::string_view::npos) return 0;

  service::write_text_part(form.bytes, form.boundary, field[0], field[1]);
  service::write_file_part(form.bytes, form.boundary, "file", file_name, mime, field[3]);
  service::write_closing_delimiter(form.bytes, form.boundary);

  auto parts = parse(form.bytes, form.boundary);
  fuzz::check(parts.has_value() && parts->size() == 2, "the body holds exactly the parts written");
  const Part& text_part = (*parts)[0];
  const Part& file_part = (*parts)[1];
  fuzz::check(text_part.headers == std::vector<std::string>{"Content-Disposition: form-data; name=" + as_quoted_name(field[0])},
              "a text part has its one header");
  fuzz::check(text_part.content == field[1], "a text part's value arrives unchanged");
  fuzz::check(file_part.headers == std::vector<std::string>{"Content-Disposition: form-data; name=\"file\"; filename=" +
                                                                as_quoted_name(file_name),
                                                            "Content-Type: " + std::string(mime)},
              "a file part has its two headers");
  fuzz::check(file_part.content == field[3], "a file's bytes arrive unchanged");
  return 0;
}
