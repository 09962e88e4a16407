#include "commands/service/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "log.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"
#include "text/utf8.hpp"

namespace nimbolane::service {

std::atomic<std::uint64_t> STREAM_GEN{0};

namespace {

constexpr std::string_view kDataField = "data:";

// `s` (valid UTF-8) without the Unicode white space at its start.
std::string_view trim_start(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!text::is_unicode_space(text::decode_at(s, begin, len))) break;
    begin += len;
  }
  return s.substr(begin);
}

// Where one connection's body goes: lines are cut as they arrive, each one
// checked against the generation before it is acted upon, so that a thread
// that has been stopped never emits again.
class StreamSink final : public os::HttpBodySink {
 public:
  explicit StreamSink(const StreamContext& ctx) : ctx_(ctx) {}

  bool data(std::string_view piece) override {
    reader_.feed(piece);
    while (auto line = reader_.next_line()) {
      // A line that is not text ends the connection, as a failed read does.
      if (!text::valid_utf8(*line)) return false;
      if (!live()) {
        stopped_ = true;
        return false;
      }
      if (auto event = reader_.take(*line)) emit(std::move(*event));
      if (reader_.event_too_big()) return false;
    }
    // What is left is the start of a line still on its way.
    return !reader_.line_too_long();
  }

  bool cancelled() override {
    if (!live()) stopped_ = true;
    return stopped_;
  }

  bool stopped() const { return stopped_; }

 private:
  bool live() const { return ctx_.generation->load() == ctx_.gen; }

  void emit(std::string data) {
    if (ctx_.app == nullptr) return;
    try {
      ctx_.app->emit(std::string(kNotificationEvent), Json(std::move(data)));
    } catch (...) {
      // The page may be gone; the stream goes on regardless.
    }
  }

  const StreamContext& ctx_;
  EventStreamReader reader_;
  bool stopped_ = false;
};

// The client, with every exchange of the request (redirects included) read
// into `sink` as it arrives, so that the frame's redirect rules and error
// texts apply to the stream unchanged.
class StreamingClient final : public os::HttpClient {
 public:
  StreamingClient(os::HttpClient& inner, os::HttpBodySink& sink) : inner_(inner), sink_(sink) {}
  os::HttpExchange exchange(const os::HttpRequest& request) override { return inner_.stream(request, sink_); }

 private:
  os::HttpClient& inner_;
  os::HttpBodySink& sink_;
};

// How an attempt that got somewhere ended; one that got no answer, or
// another status of 400 or above, is a failure.
enum class Connection {
  Opened,   // answered below 400, then ended or failed while being read
  Stopped,  // the generation moved on
  Refused,  // 401 or 403: the token is no good
};

Fallible<Connection> connect_once(const StreamContext& ctx) {
  os::HttpRequest request;
  request.method = "GET";
  request.url = ctx.url;
  request.headers = {authorization(ctx.token), {"Accept", "text/event-stream"}, user_agent()};
  FetchSettings settings;
  settings.timeout = kStreamTimeout;
  // A quiet stream is no stalled one: only the overall bound ends it.
  request.low_speed_window = kStreamTimeout;

  StreamSink sink(ctx);
  StreamingClient client(*ctx.http, sink);
  Fetched f = fetch(client, std::move(request), settings);
  // An attempt cut short by the stop is not a failure worth a log line.
  if (sink.stopped() || ctx.generation->load() != ctx.gen) return Connection::Stopped;
  switch (f.kind) {
    case Fetched::Kind::Answered:
      return Connection::Opened;
    case Fetched::Kind::Refused:
      if (f.status == 401 || f.status == 403) return Connection::Refused;
      break;
    case Fetched::Kind::Failed:
      break;
  }
  return failure(std::move(f.error));
}

}  // namespace

void EventStreamReader::feed(std::string_view bytes) {
  if (start_ > 0) {
    pending_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  pending_.append(bytes);
}

std::optional<std::string> EventStreamReader::next_line() {
  size_t lf = pending_.find('\n', scan_);
  if (lf == std::string::npos) {
    scan_ = pending_.size();
    return std::nullopt;
  }
  size_t end = lf > start_ && pending_[lf - 1] == '\r' ? lf - 1 : lf;
  std::string line = pending_.substr(start_, end - start_);
  start_ = scan_ = lf + 1;
  return line;
}

std::optional<std::string> EventStreamReader::take(std::string_view line) {
  if (line.substr(0, kDataField.size()) == kDataField) {
    if (!data_.empty()) data_.push_back('\n');
    data_.append(trim_start(line.substr(kDataField.size())));
    return std::nullopt;
  }
  // Comments, the other fields of the format and an empty line while nothing
  // was collected change nothing; every event is a notification, whatever
  // type it names.
  if (!line.empty() || data_.empty()) return std::nullopt;
  return std::exchange(data_, {});
}

bool EventStreamReader::line_too_long() const { return pending_.size() - start_ > kMaxStreamLine; }

bool EventStreamReader::event_too_big() const { return data_.size() > kMaxEventData; }

void run_notification_stream(StreamContext ctx) {
  auto live = [&] { return ctx.generation->load() == ctx.gen; };
  // A wait in ticks, the generation checked before each; false when it moved on.
  auto wait = [&](unsigned ticks) {
    for (unsigned i = 0; i < ticks; ++i) {
      if (!live()) return false;
      ctx.sleep_tick();
    }
    return true;
  };
  if (!live()) return;
  unsigned backoff = kInitialBackoffTicks;
  for (;;) {
    auto attempt = connect_once(ctx);
    if (!attempt) {
      log::out(fmt::format("[Nimbolane] Notification stream error: {}", attempt.error()));
      backoff *= 2;
      if (!wait(backoff)) return;
      backoff = std::min(backoff, kMaxBackoffTicks);
    } else {
      switch (*attempt) {
        case Connection::Stopped:
        case Connection::Refused:
          return;
        case Connection::Opened:
          if (!wait(kReopenTicks)) return;
          backoff = kReopenTicks;
          break;
      }
    }
    if (!live()) return;
  }
}

void notifications_stream_start(shell::AppHandle* app, os::HttpClient* http, std::string token) {
  StreamContext ctx;
  ctx.app = app;
  ctx.http = http;
  ctx.token = std::move(token);
  ctx.gen = STREAM_GEN.fetch_add(1) + 1;
  std::thread(run_notification_stream, std::move(ctx)).detach();
}

void notifications_stream_stop() { STREAM_GEN.fetch_add(1); }

void register_stream_commands(commands::Bodies& bodies) {
  bodies.sync("notifications_stream_start", [](const commands::Args& args, commands::Context& ctx) -> Result {
    notifications_stream_start(ctx.app, ctx.os->http, args.text(0));
    return Result::none();
  });
  bodies.sync("notifications_stream_stop", [](const commands::Args&, commands::Context&) -> Result {
    notifications_stream_stop();
    return Result::none();
  });
}

}  // namespace nimbolane::service
