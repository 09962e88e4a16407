#pragma once
// The feedback form: a message with an optional subject, address and file,
// sent as one multipart upload.
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "os/http.hpp"

namespace nimbolane::service {

struct Feedback {
  std::string message;
  std::optional<std::string> subject;
  std::optional<std::string> email;
  std::optional<std::string> file_path;
  std::optional<std::string> token;
};

// The upload; it fails when the file is there but cannot be read.
Fallible<ServiceRequest> feedback_request(const Feedback& feedback, std::string_view api_base = API_BASE);
// The request made and sent at once, as the command does.
Result api_send_feedback(os::HttpClient& http, const Feedback& feedback, std::string_view api_base = API_BASE);

// api_send_feedback.
void register_feedback_commands(commands::Bodies& bodies);

}  // namespace nimbolane::service
