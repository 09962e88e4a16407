#pragma once
// The fault switch: NIMBOLANE_NETSH_FAIL holds call numbers ("7" or "14,15"),
// counted from 1 over every netsh run in this host root (the count is kept in
// "netsh-calls.json" there). A call so named does nothing and fails the way
// netsh does: a message on standard output and exit code 1. The message is
// NIMBOLANE_NETSH_FAIL_TEXT when set.
//
// NIMBOLANE_NETSH_HANG names calls the same way, "N-M" names calls N to M
// and "N-" call N and every later one: such a call hangs, the way netsh does behind a stuck
// firewall service, for an hour or until it is ended; with
// NIMBOLANE_NETSH_HANG_MS for that many milliseconds, after which it does its work.
#include <optional>
#include <string>

namespace netsh {

// Counts this run; the text to fail with when it is one of the named calls.
std::optional<std::string> injected_failure();
// Hangs when this run (counted by injected_failure) is one that is to hang.
void injected_hang();

}  // namespace netsh
