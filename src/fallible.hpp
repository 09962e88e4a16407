#pragma once
// The result of something that can fail: its value, or why it failed in
// words fit for a log line or the page. Used where a bare string or an
// optional string used to carry an error and only a comment said which.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nimbolane {

// Why something failed.
struct Failure {
  std::string text;
  // The system's own code for it where the system said (a Win32 error, an
  // errno), for the callers that give one code a meaning; 0 otherwise.
  std::uint32_t code = 0;
};

inline Failure failure(std::string text) { return Failure{std::move(text)}; }
inline Failure failure(std::uint32_t code, std::string text) { return Failure{std::move(text), code}; }

template <typename T>
class [[nodiscard]] Fallible {
 public:
  Fallible(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value converts to success
  Fallible(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}     // NOLINT: a failure converts too

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only for a failed result.
  const std::string& error() const { return std::get<1>(v_).text; }
  std::uint32_t code() const { return std::get<1>(v_).code; }
  Failure failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

// Success carries nothing; `{}` is success.
template <>
class [[nodiscard]] Fallible<void> {
 public:
  Fallible() = default;
  Fallible(Failure f) : failure_(std::move(f)) {}  // NOLINT: a failure converts to a failed result

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  // Only for a failed result.
  const std::string& error() const { return failure_->text; }
  std::uint32_t code() const { return failure_->code; }
  Failure failure() const { return *failure_; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace nimbolane
