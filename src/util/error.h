// Error values and Result<T>: failures travel as values, never as exceptions across modules.
//
// An Error is an immutable, cheaply copied message that may wrap another Error. Wrapping reads as
// "context: inner". Identity survives copies: Is(err, target) is true when err or any error it
// wraps (at any depth) is a copy of target, so sentinels such as a store's "key not found" stay
// testable however many layers have added context. Safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dvnt {

class Error {
 public:
  explicit Error(std::string message);

  // "context: inner.message()", keeping inner reachable for Is().
  static Error Wrap(std::string_view context, const Error& inner);

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // Formats the context, then wraps: Wrapf(inner, "load block {}", hex) is "load block ab..:
  // inner".
  template <typename... Args>
  static Error Wrapf(const Error& inner, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(fmt::format(format, std::forward<Args>(args)...), inner);
  }

  // An error with its own complete message that still wraps inner for Is().
  static Error Wrapping(std::string message, const Error& inner);

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr when this error wraps nothing.
  const Error* Unwrap() const { return node_->inner ? &*node_->inner : nullptr; }

  // True when this error or any error it wraps is (a copy of) target.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Error::Format(format, std::forward<Args>(args)...));
}

}  // namespace dvnt

template <>
struct fmt::formatter<dvnt::Error> : fmt::formatter<std::string_view> {
  auto format(const dvnt::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
