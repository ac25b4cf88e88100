/*
 * Carries either a value or an Error out of a function without throwing. A function returns its
 * value or fail(...), both of which convert to Result, and the caller tests the result before
 * using value() or error(). TRELVO_TRY does that test and passes the error up.
 */
#pragma once
// Failures are values: every fallible operation returns Result<T>.
#include <string>
#include <utility>
#include <variant>

namespace trelvo {

struct Error {
  std::string message;  // one plain sentence, or the system's own error text
  int code = 0;         // errno or another numeric code, 0 when none
};

// A type of its own, so that in a Result<std::string> an error text cannot be mistaken for a
// value.
struct Failure {
  Error error;
};

inline Failure fail(std::string message, int code = 0) { return Failure{Error{std::move(message), code}}; }
inline Failure fail(Error e) { return Failure{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure f) : v_(std::move(f.error)) {}
  // Lets a function return anything T can be built from, such as a literal for a std::string. The
  // exclusions leave copies, moves, failures and plain T to the other constructors.
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& u) : v_(T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Throws std::bad_variant_access on a failed result, as error() does on a successful one.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

// Default construction means success, hence `return {};` in functions returning Status. Here
// error() on success gives an empty Error and does not throw.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace trelvo

// Propagates a failure of a Result-valued expression from the enclosing function.
#define TRELVO_TRY(expr)                                      \
  do {                                                        \
    auto trelvo_try_r_ = (expr);                              \
    if (!trelvo_try_r_) return ::trelvo::fail(trelvo_try_r_.error()); \
  } while (0)
