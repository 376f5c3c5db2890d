// The host side's one error type: why something failed, carried up to whoever decides
// what it means and from there to say() (messages.h), so that every error reaches the
// user as one line.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace host {

struct Failure {
  std::string reason;  // what failed and why, as the message says it
  int error = 0;       // the system error behind it, or 0: for callers that tell errors apart
};

// `what` failed because of the system error `err` (errno by default).
inline Failure system_failure(std::string what, int err = errno) {
  return Failure{std::move(what) + ": " + std::strerror(err), err};
}

// Values quoted in a message are at most this long, as written.
inline constexpr std::size_t shown_value_limit = 200;

// `text` fit for a one-line message: control characters (C0, DEL and C1, raw or as
// UTF-8) and every byte that is not part of well-formed UTF-8 written as escapes (\n,
// \r, \t, else \xHH per byte), so that a value can neither break the line nor drive
// the terminal; other UTF-8 characters stay. A backslash stays as it is, so escaping
// twice changes nothing.
std::string escape_controls(std::string_view text);

// A value as a message quotes it: escaped, and cut after `limit` characters with "..."
// (never inside an escape or a UTF-8 sequence). A message that shows a value more than
// once cuts each copy shorter, so that the whole stays of bounded length.
std::string printable(std::string_view value, std::size_t limit = shown_value_limit);

// A value, or the reason there is none.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Failure failure) : state_(std::move(failure)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  T take() { return std::move(std::get<T>(state_)); }
  const Failure& failure() const { return std::get<Failure>(state_); }
  const std::string& reason() const { return failure().reason; }

 private:
  std::variant<T, Failure> state_;
};

// Done, or the reason it was not: `return {};` is success.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_; }
  const Failure& failure() const { return *failure_; }
  const std::string& reason() const { return failure().reason; }

 private:
  std::optional<Failure> failure_;
};

}  // namespace host
