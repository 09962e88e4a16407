#include "commands/service/support.hpp"

#include <fmt/format.h>

#include "commands/connection/device_id.hpp"
#include "commands/service/multipart.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::service {
namespace {

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

std::vector<Header> support_headers(std::vector<Header> own, std::string_view hwid,
                                    const std::optional<std::string>& token) {
  own.emplace_back("X-Platform", "windows");
  own.emplace_back("HWID", std::string(hwid));
  own.emplace_back("X-HWID", std::string(hwid));
  own.emplace_back("X-Device-Id", std::string(hwid));
  if (given(token)) own.push_back(authorization(*token));
  return own;
}

Result api_support_send_message(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                const std::string& text, std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  ServiceRequest r;
  r.method = "POST";
  r.url = std::string(support_base) + "/message";
  r.headers = support_headers({content_type_json(), user_agent()}, hwid, token);
  r.body = json_body(Json{{"page_url", kSupportPageUrl}, {"session_id", session_id}, {"text", text}});
  // None of the chat's requests writes a log line: no subjects.
  r.failure = "Failed to send message: {}";
  r.timeout = kSupportTimeout;
  return send(*os.http, r);
}

Result api_support_poll(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                        std::int64_t after, std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  ServiceRequest r;
  r.method = "GET";
  r.url = fmt::format("{}/poll?session_id={}&after={}", support_base, session_id, after);
  r.headers = support_headers({user_agent()}, hwid, token);
  r.failure = "Failed to poll: {}";
  r.timeout = kSupportTimeout;
  return send(*os.http, r);
}

Result api_support_send_attachment(os::Os& os, const std::optional<std::string>& token, const std::string& session_id,
                                   const std::string& file_path, const std::optional<std::string>& caption,
                                   std::string_view support_base) {
  std::string hwid = connection::get_hwid(os);
  FormBody body;
  write_text_part(body.bytes, body.boundary, "session_id", session_id);
  write_text_part(body.bytes, body.boundary, "page_url", kSupportPageUrl);
  if (given(caption)) write_text_part(body.bytes, body.boundary, "caption", *caption);

  UploadFile file = read_upload_file(file_path);
  switch (file.kind) {
    case UploadFile::Kind::Missing:
      return commands::CommandError{fill("File not found: {}", file_path)};
    case UploadFile::Kind::OpenFailed:
      return commands::CommandError{fill("Failed to open file: {}", file.error)};
    case UploadFile::Kind::ReadFailed:
      return commands::CommandError{fill("Failed to read file: {}", file.error)};
    case UploadFile::Kind::Read:
      break;
  }
  std::string name = upload_file_name(file_path);
  write_file_part(body.bytes, body.boundary, "file", name, mime_for_file(name), file.bytes);
  write_closing_delimiter(body.bytes, body.boundary);

  ServiceRequest r;
  r.method = "POST";
  r.url = std::string(support_base) + "/attachment";
  r.headers = support_headers({body.content_type(), user_agent()}, hwid, token);
  r.body = std::move(body.bytes);
  r.failure = "Failed to send attachment: {}";
  r.timeout = kUploadTimeout;
  return send(*os.http, r);
}

void register_support_commands(commands::Bodies& bodies) {
  // Arguments are read on the worker; only the exchange itself leaves it,
  // under the permits of its command's own lane.
  bodies.task("api_support_send_message", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<Result> {
    auto token = args.opt_text(0);
    auto session = args.text(1);
    auto text = args.text(2);
    os::Os& os = *ctx.os;
    co_return co_await ctx.runtime->run_exchange("api_support_send_message", [&] { return api_support_send_message(os, token, session, text); });
  });
  bodies.task("api_support_poll", [](commands::Args args, commands::Context& ctx) -> asio::awaitable<Result> {
    auto token = args.opt_text(0);
    auto session = args.text(1);
    auto after = args.i64(2);
    os::Os& os = *ctx.os;
    co_return co_await ctx.runtime->run_exchange("api_support_poll", [&] { return api_support_poll(os, token, session, after); });
  });
  bodies.task("api_support_send_attachment",
              [](commands::Args args, commands::Context& ctx) -> asio::awaitable<Result> {
                auto token = args.opt_text(0);
                auto session = args.text(1);
                auto path = args.text(2);
                auto text = args.opt_text(3);
                os::Os& os = *ctx.os;
                co_return co_await ctx.runtime->run_exchange(
                    "api_support_send_attachment", [&] { return api_support_send_attachment(os, token, session, path, text); });
              });
}

}  // namespace nimbolane::service
