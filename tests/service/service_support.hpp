#pragma once
// The service commands run through the dispatcher on a real runtime, with the
// real HTTP client, against a local server: the test build's service address
// (a fixed loopback port) is carried over to the server's own port, so that
// tests running side by side never meet on one port.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/http_curl.hpp"
#include "runtime/runtime.hpp"
#include "service/local_server.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::testing_support {

// Scheme, host and port of the build's service addresses.
inline std::string service_origin() {
  std::string api(service::API_BASE);
  return api.substr(0, api.size() - std::string("/api/v1").size());
}

// Sends what is meant for `from` to `to` instead, through the real client;
// everything else of the request goes out as the command made it.
class Retarget : public os::HttpClient {
 public:
  Retarget(os::HttpClient& inner, std::string from, std::string to)
      : inner_(inner), from_(std::move(from)), to_(std::move(to)) {}
  os::HttpExchange exchange(const os::HttpRequest& request) override {
    os::HttpRequest r = request;
    if (r.url.starts_with(from_)) r.url = to_ + r.url.substr(from_.size());
    return inner_.exchange(r);
  }

 private:
  os::HttpClient& inner_;
  std::string from_, to_;
};

inline const std::string kMachineGuid = "6f1c2a9e-52d4-4b7e-9a31-0c8e7d5b4f20";

// A dispatcher with the given bodies whose service is `origin` (a local server's).
class ServiceRig {
 public:
  ServiceRig(const std::string& origin, void (*register_bodies)(commands::Bodies&), unsigned workers = 2,
             unsigned blocking = 4)
      : retarget_(curl_, service_origin(), origin), rt_(workers, blocking) {
    fake_.os.http = &retarget_;
    fake_.runner.on({"reg"}, fakes::FakeRunner::exited(0, "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                                                          "    MachineGuid    REG_SZ    " +
                                                              kMachineGuid + "\r\n\r\n"));
    commands::Bodies bodies;
    register_bodies(bodies);
    commands::Context ctx;
    ctx.runtime = &rt_;
    ctx.os = &fake_.os;
    dispatcher_ = std::make_unique<commands::Dispatcher>(ctx, std::move(bodies));
  }

  CommandReply call(const std::string& name, commands::Json args = commands::Json::object()) {
    return dispatch_and_wait(*dispatcher_, name, std::move(args));
  }
  std::future<CommandReply> call_async(const std::string& name, commands::Json args = commands::Json::object()) {
    return dispatch_async(*dispatcher_, name, std::move(args));
  }
  // The reply and what the command wrote to standard output meanwhile.
  std::pair<CommandReply, std::string> call_logged(const std::string& name, commands::Json args) {
    ::testing::internal::CaptureStdout();
    CommandReply r = call(name, std::move(args));
    return {std::move(r), ::testing::internal::GetCapturedStdout()};
  }

  fakes::FakeOs& fake() { return fake_; }
  runtime::Runtime& runtime() { return rt_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  os::posix::CurlHttpClient curl_;
  Retarget retarget_;
  fakes::FakeOs fake_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  // Ends first: its pools finish every task while the rest is still there.
  runtime::Runtime rt_;
};

// The headers of the service's vocabulary, as a command sets them.
inline const std::pair<std::string, std::string> CT{"Content-Type", "application/json"};
inline const std::pair<std::string, std::string> UA{"User-Agent", "Nimbolane/1.0"};
inline const std::pair<std::string, std::string> HW{"X-HWID", kMachineGuid};
inline std::pair<std::string, std::string> AU(const std::string& token) { return {"Authorization", "Bearer " + token}; }

// One command's request as the service must receive it.
struct RequestCase {
  const char* name;
  const char* command;
  commands::Json args;
  const char* method;
  std::string target;  // under the service origin
  std::vector<std::pair<std::string, std::string>> headers;  // the command's own, in order
  std::optional<std::string> body;  // none: no body at all
};

// The headers of `r` that a command sets itself, in arrival order.
inline std::vector<std::pair<std::string, std::string>> own_headers(const nimbolane::testing::Received& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : r.headers)
    if (k == "Content-Type" || k == "Authorization" || k == "User-Agent" || k == "X-HWID") out.emplace_back(k, v);
  return out;
}

// Runs `c` against `server` and checks what arrived, byte for byte.
inline void expect_request(ServiceRig& rig, nimbolane::testing::LocalServer& server, const RequestCase& c) {
  server.routes({nimbolane::testing::route({}, {{"body", R"({"status":"ok","data":{}})"}})});
  CommandReply reply = rig.call(c.command, c.args);
  ASSERT_TRUE(reply.first) << reply.second;
  EXPECT_EQ(reply.second, R"({"status":"ok","data":{}})");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, c.method);
  EXPECT_EQ(got[0].target, c.target);
  EXPECT_EQ(own_headers(got[0]), c.headers);
  EXPECT_EQ(got[0].body, c.body.value_or(""));
  if (!c.body) {
    EXPECT_FALSE(got[0].header("Content-Length"));
  }
}

struct ByName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

}  // namespace nimbolane::testing_support
