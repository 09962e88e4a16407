/*
 * Turns the support chat's three actions, sending a text, polling for news and uploading an
 * attachment, into service requests and sends them. Each builder obtains the device identity,
 * fills in address, headers, body and time limit, and sends nothing itself. The direct functions
 * pass a built request to send() on the calling thread; the registered commands give the same
 * builders to request_task, which does the sending. The attachment builder alone can fail, and
 * then no request goes out.
 */
#include "commands/service/support.hpp"

#include <fmt/format.h>

#include "commands/connection/device_id.hpp"
#include "commands/service/multipart.hpp"
#include "os/http_redirect.hpp"
#include "runtime/runtime.hpp"
#include "text/percent.hpp"

namespace nimbolane::service {
namespace {

// Treats an empty text like an absent one, so an empty token adds no Authorization header and an
// empty caption adds no form part.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// Appends to the headers the caller chose, so the content type stays with the builder that knows
// its body.
std::vector<Header> support_headers(std::vector<Header> own, std::string_view hwid,
                                    const std::optional<std::string>& token) {
  own.emplace_back("X-Platform", "windows");
  // The same identity value goes out under each listed name; taking the names from the list keeps
  // the chat requests in step with it.
  for (std::string_view name : os::kIdentityHeaders) own.emplace_back(std::string(name), std::string(hwid));
  if (given(token)) own.push_back(authorization(*token));
  return own;
}

ServiceRequest support_message_request(os::Os& os, const std::optional<std::string>& token,
                                       const std::string& session_id, const std::string& text,
                                       std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  ServiceRequest r;
  r.method = "POST";
  r.url = std::string(support_base) + "/message";
  r.headers = support_headers({content_type_json(), user_agent()}, hwid, token);
  // The page address is a fixed constant, not the page the user is on; session and text go through
  // the JSON encoder, so quotes or line feeds in them cannot break the body.
  r.body = json_body(Json{{"page_url", kSupportPageUrl}, {"session_id", session_id}, {"text", text}});
  // None of the chat's requests writes a log line: no subjects.
  r.failure = "Failed to send message: {}";
  r.timeout = kSupportTimeout;
  return r;
}

ServiceRequest support_poll_request(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                    std::int64_t after, std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  ServiceRequest r;
  r.method = "GET";
  // The session id is encoded so that a character such as "&" in it cannot start another
  // parameter. Both values stand in the query, which the exchange lane leaves out, so polls of
  // different sessions or positions share one lane.
  r.url = fmt::format("{}/poll?session_id={}&after={}", support_base, text::percent_encoded(session_id), after);
  r.headers = support_headers({user_agent()}, hwid, token);
  r.failure = "Failed to poll: {}";
  r.timeout = kSupportTimeout;
  return r;
}

Fallible<ServiceRequest> support_attachment_request(os::Os& os, const std::optional<std::string>& token,
                                                    const std::string& session_id, const std::string& file_path,
                                                    const std::optional<std::string>& caption,
                                                    std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  FormBody body;
  write_text_part(body.bytes, body.boundary, "session_id", session_id);
  write_text_part(body.bytes, body.boundary, "page_url", kSupportPageUrl);
  if (given(caption)) write_text_part(body.bytes, body.boundary, "caption", *caption);

  // Two outcomes stop the upload here: a read failure keeps its own text, while a missing file
  // arrives as a success without a value and gets its failure text from this builder.
  auto file = read_upload_file(file_path);
  if (!file) return file.failure();
  if (!*file) return failure(fill("File not found: {}", file_path));
  std::string name = upload_file_name(file_path);
  // The first dereference opens the result and the second the optional inside it; both were
  // checked above.
  write_file_part(body.bytes, body.boundary, "file", name, mime_for_file(name), **file);
  write_closing_delimiter(body.bytes, body.boundary);

  ServiceRequest r;
  r.method = "POST";
  r.url = std::string(support_base) + "/attachment";
  // The content type must come from the same FormBody as the parts, since it carries their
  // boundary.
  r.headers = support_headers({body.content_type(), user_agent()}, hwid, token);
  // Moved rather than copied, because the body holds the whole file; the form is not used
  // afterwards.
  r.body = std::move(body.bytes);
  r.failure = "Failed to send attachment: {}";
  r.timeout = kUploadTimeout;
  return r;
}

// Blocks the calling thread until the answer arrives or the request fails.
Result api_support_send_message(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                const std::string& text, std::string_view support_base) {
  return send(*os.http, support_message_request(os, token, session_id, text, support_base));
}

Result api_support_poll(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                        std::int64_t after, std::string_view support_base) {
  return send(*os.http, support_poll_request(os, token, session_id, after, support_base));
}

Result api_support_send_attachment(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                   const std::string& file_path, const std::optional<std::string>& caption,
                                   std::string_view support_base) {
  auto request = support_attachment_request(os, token, session_id, file_path, caption, support_base);
  // A builder failure becomes the command's error with its text unchanged.
  if (!request) return commands::CommandError{request.error()};
  return send(*os.http, *request);
}

void register_support_commands(commands::Bodies& bodies) {
  // Arguments are read on the worker; the request is made and sent on the
  // blocking pool, under the runtime's exchange permits.
  bodies.task("api_support_send_message", request_task([](const commands::Args& a, os::Os& os) {
                // The positions are the order in which the page passes its arguments: token,
                // session id, text. A token left out is allowed.
                return support_message_request(os, a.opt_text(0), a.text(1), a.text(2));
              }));
  bodies.task("api_support_poll", request_task([](const commands::Args& a, os::Os& os) {
                // The position to poll from is read as a signed 64-bit number, matching the
                // builder's parameter.
                return support_poll_request(os, a.opt_text(0), a.text(1), a.i64(2));
              }));
  bodies.task("api_support_send_attachment", request_task([](const commands::Args& a, os::Os& os) {
                // Unlike the two builders above, this one already returns a Fallible, so a file
                // that cannot be read fails the command before anything is sent.
                return support_attachment_request(os, a.opt_text(0), a.text(1), a.text(2), a.opt_text(3));
              }));
}

}  // namespace nimbolane::service
