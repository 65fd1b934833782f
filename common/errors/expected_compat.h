// A minimal stand-in for std::expected, used only where the compiler does not
// offer <expected> (clang 14 with libstdc++ 12, the fuzzing builds). It keeps
// the members the project uses: construction from a value or an unexpected,
// has_value, operator bool, value, error, operator* and operator->.
#ifndef COMMON_ERRORS_EXPECTED_COMPAT_H_
#define COMMON_ERRORS_EXPECTED_COMPAT_H_

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace common::compat {

// Marks an error as such, so that the constructors of expected can tell it from a value even where
// E would convert to T.
template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Keeps the value at variant index 0 and the error at index 1. Construction and access go by
// index, not by type, so T and E may be the same type.
template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The exclusions keep this forwarding constructor from taking an expected or an unexpected as a
  // value when T could be built from one.
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <typename G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  expected(unexpected<G>&& u)
      : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The checked accessors abort on an error, where std::expected would throw.
  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // Skips check(): when an error is held, std::get throws std::bad_variant_access instead of
  // aborting.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  // Requires has_value() to be false; with a value held, std::get<1> throws.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }

 private:
  void check() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

// There is no value to store, so a flag tells success from failure, and a default-constructed
// object means success.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <typename G>
  expected(const unexpected<G>& u) : e_(u.error()), has_(false) {}
  template <typename G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()), has_(false) {}

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {
    if (!has_) std::abort();
  }
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  // Exists on success too, so E must be default-constructible, and error() then returns this
  // default instead of failing.
  E e_{};
  bool has_ = true;
};

}  // namespace common::compat

#endif  // COMMON_ERRORS_EXPECTED_COMPAT_H_
