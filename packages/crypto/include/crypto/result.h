// The error channel of the crypto layer: every operation that can fail on its input returns a
// Result<T> holding either its value or an Error. No exception leaves this library for bad input;
// only std::bad_alloc can escape when memory runs out.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace pandrel::crypto {

enum class ErrorKind {
  InvalidKey,              // a key of the wrong size or an invalid key value (scalar, curve point)
  InvalidNonce,            // an AES-GCM nonce that is not 12 bytes
  InvalidTag,              // an AES-GCM tag that is not 16 bytes, or a combined box that is too short
  AuthenticationFailure,   // AES-GCM opening failed: wrong key, nonce, data, tag or associated data
  InvalidArgument,         // any other argument out of range (such as an HKDF output length)
  RandomSourceFailure,     // the operating system's random source failed
  LibraryFailure,          // OpenSSL reported an internal failure
};

struct Error {
  ErrorKind kind = ErrorKind::LibraryFailure;
  std::string message;  // a short English phrase; OpenSSL's own text for library failures
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Error error_{};
  bool failed_ = false;
};

}  // namespace pandrel::crypto
