#pragma once
// A Fallible's failure text, or nothing when it succeeded: what a test compares.
#include <optional>
#include <string>

#include "fallible.hpp"

namespace nimbolane::testing_support {

template <typename T>
std::optional<std::string> failure_of(const Fallible<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error();
}

}  // namespace nimbolane::testing_support
