#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// Why an operation failed: the part of the program that failed (its domain),
// a code that has a meaning within that domain, and the text the user sees.
// The text is what callers show or compare; the code lets them tell failures
// apart without reading the text.
struct Error {
  std::string domain;
  long code = 0;
  std::string message;

  bool operator==(const Error&) const = default;
};

// The domains of the program's own failures. Errors that come from elsewhere
// (libcurl, GStreamer, the server) carry the domain of their source.
namespace domain {
inline constexpr const char* kUpdate = "update";    // the updater's stages
inline constexpr const char* kArchive = "archive";  // a downloaded archive's checksum and signature
inline constexpr const char* kUnpack = "unpack";    // unpacking an archive
inline constexpr const char* kBundle = "bundle";    // whether a bundle may replace the running one
inline constexpr const char* kSeal = "seal";        // a bundle's seal
inline constexpr const char* kFile = "file";        // reading and writing files
inline constexpr const char* kRecording = "recording";     // a screen recording's start
inline constexpr const char* kScreenCast = "screen-cast";  // the desktop's screen-cast portal
}  // namespace domain

// An error whose code is a domain's enumeration.
template <class Code>
Error makeError(std::string domain, Code code, std::string message) {
  return Error{std::move(domain), static_cast<long>(code), std::move(message)};
}

// value() on a failure, or error() on a success: a fault in the caller, which
// should have asked ok() first. Thrown rather than left undefined, so that the
// worker that catches it reports it instead of reading garbage.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Either the value of an operation that succeeded, or why it failed. Moving
// it moves the value or the error; nothing is shared.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>,
                "a Result holds a value or an Error, not both kinds");
  static_assert(!std::is_reference_v<T>, "a Result holds its value");

 public:
  using value_type = T;

  // From anything a T can be made of, so that `return path;` works where a
  // Result<T> is expected.
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, Result>,
                                          int> = 0>
  Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {
  }  // NOLINT(google-explicit-constructor)
  Result(Error error)
      : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }

  T& value() & { return std::get<0>(checked()); }
  const T& value() const& { return std::get<0>(checked()); }
  T&& value() && { return std::get<0>(std::move(checked())); }

  // The value, or `fallback` on a failure.
  template <class U>
  T valueOr(U&& fallback) const& {
    return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const {
    if (ok()) throw BadResultAccess("error() of a Result that succeeded");
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Error>& checked() {
    if (!ok()) throw BadResultAccess("value() of a failed Result: " + std::get<1>(state_).message);
    return state_;
  }
  const std::variant<T, Error>& checked() const {
    if (!ok()) throw BadResultAccess("value() of a failed Result: " + std::get<1>(state_).message);
    return state_;
  }

  std::variant<T, Error> state_;
};

// An operation that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }

  // Nothing to give; a failure is still a fault to ask for it.
  void value() const {
    if (error_) throw BadResultAccess("value() of a failed Status: " + error_->message);
  }

  const Error& error() const {
    if (!error_) throw BadResultAccess("error() of a Status that succeeded");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace qv
