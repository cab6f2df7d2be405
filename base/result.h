// Result<T> and Failure: the outcome of every fallible operation.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vx::format {

// A failure carries a player-facing error code ("VX-UPD-004") and an English technical detail.
struct Failure {
  std::string code;
  std::string detail;

  // "<code>: <detail>", the form used in log lines and warnings.
  [[nodiscard]] std::string text() const { return code + ": " + detail; }

  friend bool operator==(const Failure&, const Failure&) = default;
};

// Holds exactly one of a T or an error E. Reading the value of a failed result is a programming error.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(E error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  [[nodiscard]] const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  [[nodiscard]] T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  [[nodiscard]] const E& failure() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  [[nodiscard]] E&& failure() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  [[nodiscard]] const E& failure() const& {
    assert(!ok_);
    return error_;
  }
  [[nodiscard]] E&& failure() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool ok_ = true;
};

// The outcome of every fallible operation that a player may hear about.
template <class T>
using Result = Expected<T, Failure>;

inline Failure make_failure(std::string code, std::string detail) {
  return Failure{std::move(code), std::move(detail)};
}

}  // namespace vx::format

#define VX_CONCAT_INNER_(a, b) a##b
#define VX_CONCAT_(a, b) VX_CONCAT_INNER_(a, b)

// Returns the failure of `expr` from the enclosing function, which must return a Result.
#define VX_TRY(expr)                              \
  do {                                            \
    auto vx_try_result_ = (expr);                 \
    if (!vx_try_result_.ok()) {                   \
      return std::move(vx_try_result_).failure(); \
    }                                             \
  } while (false)

// `lhs` = the value of `expr`, or returns its failure from the enclosing function.
#define VX_TRY_ASSIGN(lhs, expr) VX_TRY_ASSIGN_IMPL_(VX_CONCAT_(vx_try_assign_, __LINE__), lhs, expr)
#define VX_TRY_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) {                          \
    return std::move(tmp).failure();        \
  }                                         \
  lhs = std::move(tmp).value()
