/*
 * Assembles the feedback form into one multipart request, with the parts written in sequence and
 * the closing delimiter last. The registered command and the direct call share feedback_request,
 * so both send the same form. An unreadable attachment stops the call before anything is sent.
 */
#include "commands/service/feedback.hpp"

#include "commands/service/multipart.hpp"
#include "os/os.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::service {
namespace {

// Null and empty text both count as not given; callers dereference the optional only after this
// check.
bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

Fallible<ServiceRequest> feedback_request(const Feedback& f, std::string_view api_base) {
  FormBody body;
  write_text_part(body.bytes, body.boundary, "message", f.message);
  if (given(f.subject)) write_text_part(body.bytes, body.boundary, "subject", *f.subject);
  if (given(f.email)) write_text_part(body.bytes, body.boundary, "email", *f.email);
  if (given(f.file_path)) {
    // A file that is not there is left out without a word: the feedback
    // matters more than its attachment.
    auto file = read_upload_file(*f.file_path);
    // Two layers: the outer one fails when the file cannot be read, the inner one is empty when
    // there is no file. Only `**file` is the content.
    if (!file) return file.failure();
    if (*file) {
      std::string name = upload_file_name(*f.file_path);
      write_file_part(body.bytes, body.boundary, "attachment", name, mime_for_file(name), **file);
    }
  }
  write_closing_delimiter(body.bytes, body.boundary);

  ServiceRequest r;
  r.method = "POST";
  r.url = std::string(api_base) + "/feedback";
  r.headers = {body.content_type(), user_agent()};
  // Feedback can be sent without signing in, so the header is added only for a given token.
  if (given(f.token)) r.headers.push_back(authorization(*f.token));
  r.body = std::move(body.bytes);
  r.failure = "Failed to send feedback: {}";
  r.error_subject = "Feedback";
  r.response_subject = "Feedback";
  r.timeout = kUploadTimeout;
  return r;
}

Result api_send_feedback(os::HttpClient& http, const Feedback& f, std::string_view api_base) {
  auto request = feedback_request(f, api_base);
  if (!request) return commands::CommandError{request.error()};
  return send(http, *request);
}

void register_feedback_commands(commands::Bodies& bodies) {
  bodies.task("api_send_feedback", request_task([](const commands::Args& a, os::Os&) {
                // The positions follow the field order of Feedback: message, subject, email, file
                // path, token. Reordering the struct would silently swap the optional texts.
                return feedback_request(
                    Feedback{a.text(0), a.opt_text(1), a.opt_text(2), a.opt_text(3), a.opt_text(4)});
              }));
}

}  // namespace nimbolane::service
