#pragma once
// Calling a command through the dispatcher the way the front end's invoke
// does, and waiting (bounded) for its one reply.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "commands/dispatch.hpp"

namespace nimbolane::testing_support {

using CommandReply = std::pair<bool, commands::Json>;

// Dispatches `name` with `args`; the future holds its reply once it comes.
inline std::future<CommandReply> dispatch_async(commands::Dispatcher& d, const std::string& name,
                                                commands::Json args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto reply = promise->get_future();
  commands::Call call{name, std::move(args), commands::Reply([promise](bool ok, commands::Json v) {
                        promise->set_value({ok, std::move(v)});
                      })};
  EXPECT_TRUE(d.dispatch_command(call)) << name;
  return reply;
}

// Dispatches `name` and waits up to `limit` for the reply; a failed test and
// {false, null} when none comes in time.
inline CommandReply dispatch_and_wait(commands::Dispatcher& d, const std::string& name, commands::Json args,
                                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto reply = dispatch_async(d, name, std::move(args));
  if (reply.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer within " << limit.count() << " ms";
    return {false, nullptr};
  }
  return reply.get();
}

}  // namespace nimbolane::testing_support
