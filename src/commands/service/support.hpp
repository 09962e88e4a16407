#pragma once
// The support chat: messages, polls for the operator's answers and
// attachments, under the support base address. The chat works signed out too,
// so the account token is optional; every request names the machine by its
// device identity.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "os/os.hpp"

namespace nimbolane::service {

inline constexpr std::string_view kSupportPageUrl = "app://support";
// Polls come every few seconds; one that hangs must not pile up behind it.
inline constexpr std::chrono::milliseconds kSupportTimeout{60000};

// After the request's own Content-Type and User-Agent: the platform and the
// device identity under the three names the service reads, then the optional
// Authorization.
std::vector<Header> support_headers(std::vector<Header> own, std::string_view hwid,
                                    const std::optional<std::string>& token);

// The requests of the three commands. The attachment's fails when its file
// cannot be read, with the command's failure text.
ServiceRequest support_message_request(os::Os& os, const std::optional<std::string>& token,
                                       const std::string& session_id, const std::string& text,
                                       std::string_view support_base = SUPPORT_BASE);
ServiceRequest support_poll_request(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                    std::int64_t after, std::string_view support_base = SUPPORT_BASE);
Fallible<ServiceRequest> support_attachment_request(os::Os& os, const std::optional<std::string>& token,
                                                    const std::string& session_id, const std::string& file_path,
                                                    const std::optional<std::string>& caption,
                                                    std::string_view support_base = SUPPORT_BASE);

// Each request made and sent at once, as the commands do.
Result api_support_send_message(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                const std::string& text, std::string_view support_base = SUPPORT_BASE);
Result api_support_poll(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                        std::int64_t after, std::string_view support_base = SUPPORT_BASE);
Result api_support_send_attachment(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                   const std::string& file_path, const std::optional<std::string>& caption,
                                   std::string_view support_base = SUPPORT_BASE);

// api_support_send_message, api_support_poll and api_support_send_attachment.
void register_support_commands(commands::Bodies& bodies);

}  // namespace nimbolane::service
