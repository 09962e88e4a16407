// The single-instance guard with real lock files and sockets: two guards in
// one process behave as two launches, since each opens the lock file itself.
#include "os/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/basics.hpp"

namespace nimbolane::os {
namespace {

using namespace std::chrono_literals;

struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> launches;

  SingleInstance::OnSecond sink() {
    return [this](std::vector<std::string> argv, std::string) {
      std::lock_guard lk(mu);
      launches.push_back(std::move(argv));
      cv.notify_all();
    };
  }
  bool wait_for(size_t n, std::chrono::seconds bound = 30s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return launches.size() >= n; });
  }
};

class Guard : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  std::string folder = (dir.path() / "guard").string();

  std::unique_ptr<SingleInstance> take(std::vector<std::string> argv, SingleInstance::Options o = {}) {
    auto si = SingleInstance::acquire(folder, argv, o);
    EXPECT_TRUE(si.ok()) << (si.ok() ? "" : si.error());
    return si.ok() ? std::move(*si) : nullptr;
  }

  // A local process that connects and never says anything.
  int silent_connection() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = folder + "/instance.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
};

TEST_F(Guard, TheFirstLaunchIsPrimaryAndALaterOneHandsOverItsArguments) {
  auto first = take({"--minimized"});
  ASSERT_TRUE(first && first->primary());
  Heard heard;
  first->listen(heard.sink());
  auto second = take({"--minimized", "x y"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->primary());
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches[0], (std::vector<std::string>{"--minimized", "x y"}));
}

// Any local process can connect; one that keeps silent must hold up nobody.
TEST_F(Guard, SilentConnectionsDoNotHoldUpALaunch) {
  SingleInstance::Options patient;
  patient.read_timeout = 120s;
  auto first = take({}, patient);
  ASSERT_TRUE(first && first->primary());
  Heard heard;
  first->listen(heard.sink());
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(silent_connection());
  auto second = take({"--second"});
  ASSERT_TRUE(second && !second->primary());
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches[0], std::vector<std::string>{"--second"});
  // Heard while the silent ones are still waiting for their time-out.
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a silent connection was closed before the launch was heard";
  }
  // A connection that ends counts as a launch too; the listener stops before
  // `heard` goes, so none can reach it afterwards.
  first.reset();
  for (int fd : silent) ::close(fd);
}

TEST_F(Guard, ArgumentsThatAreNotUtf8ArriveWithReplacementCharacters) {
  auto first = take({});
  Heard heard;
  first->listen(heard.sink());
  auto second = take({"C:\\\xFF\xFEname"});
  ASSERT_TRUE(heard.wait_for(1));
  EXPECT_EQ(heard.launches[0], std::vector<std::string>{"C:\\\xEF\xBF\xBD\xEF\xBF\xBDname"});
}

// The elevated relaunch starts while its starter still holds the guard and
// ends soon after: waiting, it becomes the running instance.
TEST_F(Guard, ALaunchThatWaitsForTheGuardBecomesPrimaryOnceItIsFree) {
  auto first = take({});
  ASSERT_TRUE(first && first->primary());
  Heard heard;
  first->listen(heard.sink());
  std::unique_ptr<SingleInstance> relaunched;
  SingleInstance::Options waiting;
  waiting.wait_for_guard = 60s;
  std::thread t([&] { relaunched = take({"--elevated"}, waiting); });
  std::this_thread::sleep_for(300ms);
  first.reset();  // the starter ends
  t.join();
  ASSERT_TRUE(relaunched);
  EXPECT_TRUE(relaunched->primary());
  std::lock_guard lk(heard.mu);
  EXPECT_TRUE(heard.launches.empty());
}

}  // namespace
}  // namespace nimbolane::os
