#pragma once

// Errors as values: Error (message, wrapped cause, typed payload), Result<T>, Wrap, As
// and Is. The foundation of every module; depends on nothing of ours.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace torv::base {

// Error is an immutable, cheaply copied error value: a text, an optional wrapped cause and
// an optional typed payload (an APIError, a TransportError ...). A default-constructed
// Error means "no error", so `if (err)` reads like Go's `if err != nil`. Thread-safe to share.
class Error {
 public:
  Error() = default;

  // New returns an error with the given text that wraps `cause` (which may be empty). The
  // text is used as given: callers that want "context: cause" use Wrap.
  static Error New(std::string text, Error cause = {});

  // Typed returns an error carrying `payload`; As<T> finds it again anywhere in a chain.
  // When T has a member `bool Is(const Error&) const`, Is() consults it.
  template <class T>
  static Error Typed(T payload, std::string text, Error cause = {});

  explicit operator bool() const { return node_ != nullptr; }

  // Text is the whole message, "" for no error.
  const std::string& Text() const;
  // Unwrap is the wrapped cause, or no error.
  Error Unwrap() const;

  // Payload is this error's own payload of type T (not the chain's), or nullptr.
  template <class T>
  const T* Payload() const;

  // Identity: two errors are the same when they are copies of one value (sentinels).
  bool SameAs(const Error& other) const { return node_ != nullptr && node_ == other.node_; }

  // Matches asks this error's payload whether it matches `target` (the payload's own rule).
  bool Matches(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::shared_ptr<const void> payload;
  std::type_index type = typeid(void);
  std::function<bool(const void*, const Error&)> is;
};

template <class T>
concept HasIs = requires(const T& t, const Error& e) {
  { t.Is(e) } -> std::convertible_to<bool>;
};

template <class T>
Error Error::Typed(T payload, std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause);
  n->payload = std::make_shared<const T>(std::move(payload));
  n->type = typeid(T);
  if constexpr (HasIs<T>) {
    n->is = [](const void* p, const Error& target) { return static_cast<const T*>(p)->Is(target); };
  }
  return Error(std::move(n));
}

template <class T>
const T* Error::Payload() const {
  if (!node_ || node_->type != typeid(T)) return nullptr;
  return static_cast<const T*>(node_->payload.get());
}

// Wrap returns "context: " + the cause's text, keeping the cause reachable (Go's %w).
Error Wrap(Error cause, std::string_view context);

// As walks the chain of `err` and returns the first payload of type T, or nullptr. The
// pointer lives as long as any copy of `err`.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (const T* p = e.Payload<T>()) return p;
  }
  return nullptr;
}

// Is reports whether `target` is in the chain of `err`: the same sentinel value, or a
// payload whose own Is rule matches the target.
bool Is(const Error& err, const Error& target);

// Result is a value or an error.
template <class T>
using Result = std::expected<T, Error>;

// Fail builds the unexpected side of a Result from an Error.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error::New(std::move(text))); }

}  // namespace torv::base
