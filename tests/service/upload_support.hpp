#pragma once
// What the service commands' tests share: standard output captured around a
// call, and a device identity the fake registry tool prints.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_os.hpp"

namespace nimbolane::testing {

// Runs `fn` with standard output captured; answers what it wrote.
template <typename F>
std::string stdout_of(F fn) {
  ::testing::internal::CaptureStdout();
  fn();
  return ::testing::internal::GetCapturedStdout();
}

inline constexpr const char* kTestHwid = "4c4c4544-0042-3510-8052-b4c04f4a3332";

// The registry tool answers with the machine GUID kTestHwid.
inline void script_machine_guid(fakes::FakeRunner& runner) {
  runner.on({"reg", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"},
            fakes::FakeRunner::exited(0, std::string("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                                                     "    MachineGuid    REG_SZ    ") +
                                             kTestHwid + "\r\n\r\n"));
}

}  // namespace nimbolane::testing
