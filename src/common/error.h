#pragma once
// Errors as values: every fallible operation returns Result<T>, a std::expected<T, Error>.
// An error carries its message, a kind that callers may test for, and optionally the error it
// wraps. Wrap("DB öffnen", cause) reads "DB öffnen: <cause text>" and keeps the cause reachable.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvex {

class Error {
 public:
  enum class Kind {
    Generic,
    NoRows,    // a query that must yield one row yielded none
    NotFound,  // the addressed record does not exist
    Duplicate, // a unique key (a name, a primary key) already holds the value
    Refused,   // a request the rules forbid (the text says why); not a failure of the storage
    TooLarge,  // a body or an input over its limit
    Busy,          // writes are held (a restore runs); the same request may succeed later
    SessionEnded,  // the request's session was removed meanwhile (a restore); log in again
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Generic, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // The full text, prefixes of all wrapping layers included.
  const std::string& Message() const { return message_; }
  // The kind of the innermost error: wrapping keeps the sentinel visible to callers.
  Kind GetKind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }
  // The innermost error's code from its source (SQLite's extended result code), 0 when none.
  int Code() const { return code_; }
  // The wrapped error, or nullptr when this error is the innermost one.
  const Error* Cause() const { return cause_.get(); }

  friend Error Wrap(std::string_view prefix, const Error& cause);

 private:
  std::string message_;
  Kind kind_ = Kind::Generic;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "prefix: cause text", same kind as the cause, the cause reachable through Cause().
inline Error Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.Message(), cause.GetKind(), cause.Code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Builds an error from a {fmt} format string.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// std::expected with [[nodiscard]] on the type: GCC does not warn when a std::expected is
// dropped, so an ignored failure would pass silently. Every function returning a Result is
// thereby checked; where ignoring a failure is the rule, the call says so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, Error::Kind kind = Error::Kind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}

}  // namespace orvex

// Propagates an error from an expression yielding Result/Status; optional prefix wraps it.
#define ORVEX_TRY(expr)                                      \
  do {                                                       \
    auto&& orvex_try_r_ = (expr);                            \
    if (!orvex_try_r_) return std::unexpected(orvex_try_r_.error()); \
  } while (0)

#define ORVEX_TRY_WRAP(expr, prefix)                                      \
  do {                                                                    \
    auto&& orvex_try_r_ = (expr);                                         \
    if (!orvex_try_r_) return std::unexpected(::orvex::Wrap(prefix, orvex_try_r_.error())); \
  } while (0)

// Declares `var` from a Result, returning the error to the caller on failure.
#define ORVEX_ASSIGN_OR_RETURN(var, expr)                 \
  auto var##_result_ = (expr);                            \
  if (!var##_result_) return std::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)
