#pragma once

// The one place that gives any error its domain, code and description: the service layer's
// "platform error form". Errors travel as std::exception_ptr (any copyable value can be stored
// with std::make_exception_ptr, whether or not it derives from std::exception); bridgeError()
// reads one back in this form. Log lines, retry events, crash-report records and failure reports
// all take domain and code from here, so the same error always shows the same way.
//
// How each error bridges, in order:
//   - a BridgeableError (HTTPError, DecodingError, DomainError and the client error types that
//     opt in) gives its own bridged();
//   - std::system_error of the generic or system category gives domain kPOSIXErrorDomain and the
//     errno value as code (POSIX errors are matched by errno name, e.g. ECONNREFUSED, never by a
//     number of another platform);
//   - rpc::ConnectError gives domain "pandrel.rpc.ConnectError", its numeric Connect code, and its
//     message (or the code's name);
//   - any other error gives its type's qualified name with "." for "::"
//     ("pandrel.runtime.CancellationError") as domain, code 1, and what() or a generic sentence as
//     description;
//   - an empty exception_ptr gives domain "" and code 0.
//
// All functions are thread-safe and never throw (a failure inside an error's bridged() falls back
// to the type-name form).

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pandrel::core {

// The URL loading system's error domain; HTTPError (core/connect/http_client.h) uses it with the
// URL loading codes, so failure reports and retry logs keep their well-known numbers.
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
// The POSIX error domain: code is an errno value of this system.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error in its platform form.
struct BridgedError {
  std::string domain;
  std::int64_t code = 0;
  // The human-readable text (the "localized description"). Never holds credentials.
  std::string description;
  // The fully qualified name of the error value's dynamic type, "::" written as "."
  // ("pandrel.connect.HTTPError"); what a crash report's "error_type" carries.
  std::string typeName;
  // User information: integer entries (e.g. "httpStatusCode"), the failing URL of a transport
  // error, and the error this one wraps.
  std::map<std::string, std::int64_t> integerInfo;
  std::optional<std::string> failingURL;
  std::exception_ptr underlyingError;
};

// Base of error types that state their own platform form. Derive from it (a plain struct can: the
// base holds no data and copies freely) and override bridged(); leave typeName empty there,
// bridgeError() fills it in.
class BridgeableError {
 public:
  virtual ~BridgeableError() = default;
  virtual BridgedError bridged() const = 0;

 protected:
  BridgeableError() = default;
  BridgeableError(const BridgeableError&) = default;
  BridgeableError& operator=(const BridgeableError&) = default;
};

// An error that is nothing but its platform form (for example the token provider's
// "AccessTokenProvider" / -1 / "Keychain locked; retry after unlock").
struct DomainError final : BridgeableError {
  DomainError() = default;
  DomainError(std::string domain, std::int64_t code, std::string description)
      : domain(std::move(domain)), code(code), description(std::move(description)) {}
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  BridgedError bridged() const override;
};

// Bytes that arrived but could not be decoded into the expected value (a reply body that is not the
// protocol-buffer message, JSON that is not the expected document). A transport failure is never
// a DecodingError. Domain "pandrel.DecodingError", code 4864 (the platform's "data corrupted"
// code), description "The data couldn't be read because it isn't in the correct format." plus the
// detail when there is one.
struct DecodingError final : BridgeableError {
  DecodingError() = default;
  explicit DecodingError(std::string detail) : detail(std::move(detail)) {}
  std::string detail;
  BridgedError bridged() const override;
};

// The platform form of any error.
BridgedError bridgeError(const std::exception_ptr& error) noexcept;
template <class E>
BridgedError bridgeError(const E& error) {
  return bridgeError(std::make_exception_ptr(error));
}

// The qualified type name of the stored error ("pandrel.runtime.CancellationError"); "" for an
// empty pointer.
std::string errorTypeName(const std::exception_ptr& error) noexcept;

// The stored error as a value of type E (copyable), when it is one (E itself or a class derived
// from E, copied as an E); nullopt otherwise. What "the underlying error is already an E" means.
template <class E>
std::optional<E> errorAs(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the stored error is of type E (or derived from it).
template <class E>
bool errorIs(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pandrel::core
