#pragma once

// Error values of the whole system.
//
// An Error is a short text, a std::error_code that classifies it (decisions
// such as "retry or not" are taken on the code, never on the text) and an
// optional cause. A wrapping error prints as "text: cause" and keeps the cause
// reachable through Cause(). Errors are cheap to copy: the cause is shared and
// immutable. Thread-compatible.

#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace moatline {

class Error {
 public:
  // An error with its own text and classification.
  explicit Error(std::string text, std::error_code code = {});

  // "text: cause". The code is the cause's unless one is given.
  static Error Wrap(std::string text, Error cause, std::error_code code = {});

  // The error of a failed system call, printed as ErrnoText(err).
  static Error FromErrno(int err);

  // An error that prints exactly as `code.message()`.
  static Error FromCode(std::error_code code);

  // The whole text, causes included.
  std::string Message() const;
  // This error's own text, without the cause.
  const std::string& Text() const { return text_; }
  std::error_code Code() const { return code_; }
  // The wrapped cause, or null.
  const Error* Cause() const { return cause_.get(); }
  // The innermost cause (this error when it wraps nothing).
  const Error& Root() const;

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error, exactly one of them present.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace moatline
