#pragma once
// Fetching a page through one of the core's inbounds the way a user's
// browser would, with curl; for the tests and the bench drivers alike.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/run.hpp"

namespace nimbolane::testing_support {

// Bytes of the body curl fetched from `url` through `proxy_args` (say
// {"--socks5-hostname", "127.0.0.1:PORT"}), or -1 when the fetch failed. A
// fetch that cannot get through may hang until curl gives up: `max_seconds`
// bounds it, and the run itself is bounded above that.
inline long curl_fetch(os::ProcessRunner& runner, const std::vector<std::string>& proxy_args, const std::string& url,
                       int max_seconds) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", std::to_string(max_seconds), "-o", "/dev/null",
                                "-w", "%{size_download}", "--fail"};
  argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
  argv.push_back(url);
  os::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  os::RunResult r = runner.run(argv, options);
  return r.succeeded() ? std::atol(r.out.c_str()) : -1;
}

}  // namespace nimbolane::testing_support
