#pragma once
// What an operation that can fail returns across a module boundary: its value, or the error
// that stopped it. The error names the domain that failed ("movie", "photo library", "mail",
// "file", ...), a code (an errno value or the module's own enum value) and the message users
// and logs see.
//
//   platform::Result<ImagePtr> frame = platform::copyMovieFrame(path, time);
//   if (!frame) return show(frame.error().message);
//   draw(*frame);
//
// A failure is returned as `return platform::Error{"movie", EINVAL, "..."};`, a success of
// Result<void> as `return {};`. Ignoring a result is a compiler warning: the caller decides
// what a failure means, even when that is "nothing".

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string domain;
  int code = 0;
  std::string message;

  // For the log's "%@" and test output: "domain code: message".
  std::string description() const {
    std::string text = domain;
    text += ' ';
    text += std::to_string(code);
    text += ": ";
    text += message;
    return text;
  }
};

namespace detail {
// Taking the value of a failed result is a programming error; stop there, saying what the
// error was, rather than read a value that is not there.
[[noreturn]] inline void resultHasNoValue(const Error& error) {
  std::fprintf(stderr, "result used as a value, but it failed (%s %d): %s\n", error.domain.c_str(),
               error.code, error.message.c_str());
  std::abort();
}
}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    check();
    return *std::get_if<0>(&state_);
  }
  T&& value() && {
    check();
    return std::move(*std::get_if<0>(&state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` when the operation failed (for callers to whom any failure means
  // the same, e.g. "no thumbnail").
  template <typename U>
  T valueOr(U&& fallback) && {
    if (ok()) return std::move(*std::get_if<0>(&state_));
    return static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T valueOr(U&& fallback) const& {
    if (ok()) return *std::get_if<0>(&state_);
    return static_cast<T>(std::forward<U>(fallback));
  }

  // Only for a failed result.
  const Error& error() const {
    static const Error none{};
    const Error* error = std::get_if<1>(&state_);
    return error ? *error : none;
  }

 private:
  void check() const {
    if (const Error* error = std::get_if<1>(&state_)) detail::resultHasNoValue(*error);
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Only for a failed result.
  const Error& error() const {
    static const Error none{};
    return error_ ? *error_ : none;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace platform
