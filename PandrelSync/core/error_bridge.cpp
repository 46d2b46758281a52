/*
 * Turns any captured exception into a plain record of domain, code, description and type name. It
 * rethrows the exception and lets the first matching catch clause build the form: types that can
 * describe themselves do so, system and Connect errors are mapped by their codes, and the rest are
 * known by their type name with code 1. The exported functions taking an exception_ptr never
 * throw; they return an empty result for a null pointer or when building the form fails.
 */
#include "core/error_bridge.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "runtime/rpc.h"

namespace pandrel::core {
namespace {

// The demangler returns memory from malloc, which must go back through free and not delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Gives "pandrel.core.DecodingError" for pandrel::core::DecodingError. If demangling fails the raw
// name is used, and a null type gives an empty name.
std::string dottedName(const std::type_info* type) {
  if (type == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status));
  std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

// The dynamic type of the exception being handled; call only inside a catch block.
std::string currentTypeName() { return dottedName(abi::__cxa_current_exception_type()); }

BridgedError typeNameForm(std::string typeName, std::string description) {
  BridgedError form;
  form.domain = typeName;
  form.code = 1;
  form.description = description.empty()
                         ? "The operation couldn't be completed. (" + typeName + " error 1.)"
                         : std::move(description);
  // Moved last, because the domain and the default description above are made from it.
  form.typeName = std::move(typeName);
  return form;
}

}  // namespace

// Leaves typeName empty; bridgeError fills it in with the dynamic type.
BridgedError DomainError::bridged() const {
  BridgedError form;
  form.domain = domain;
  form.code = code;
  form.description = description.empty()
                         ? "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)"
                         : description;
  return form;
}

BridgedError DecodingError::bridged() const {
  BridgedError form;
  form.domain = "pandrel.DecodingError";
  form.code = 4864;
  form.description = "The data couldn't be read because it isn't in the correct format.";
  if (!detail.empty()) form.description += " (" + detail + ")";
  return form;
}

std::string errorTypeName(const std::exception_ptr& error) noexcept {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // Building the name may allocate and throw, which would end the process in a noexcept
    // function, so that failure becomes an empty name.
    try {
      return currentTypeName();
    } catch (...) {
      return {};
    }
  }
}

BridgedError bridgeError(const std::exception_ptr& error) noexcept {
  if (!error) return BridgedError{};
  // An exception thrown inside a catch clause is not seen by its sibling clauses; this outer try
  // is what catches it.
  try {
    try {
      std::rethrow_exception(error);
    } catch (const BridgeableError& e) {
      // Taken before bridged() runs: if that throws, the current exception in the inner catch is
      // the new one, and its name would be the wrong one.
      std::string typeName = currentTypeName();
      try {
        BridgedError form = e.bridged();
        if (form.typeName.empty()) form.typeName = std::move(typeName);
        return form;
      } catch (...) {
        return typeNameForm(std::move(typeName), {});
      }
    } catch (const std::system_error& e) {
      const std::error_category& category = e.code().category();
      // Codes of other categories have their own numbering, so they are not reported under the
      // POSIX domain.
      if (category == std::generic_category() || category == std::system_category()) {
        BridgedError form;
        form.domain = std::string(kPOSIXErrorDomain);
        form.code = e.code().value();
        form.description = e.code().message();
        form.typeName = currentTypeName();
        return form;
      }
      return typeNameForm(currentTypeName(), e.what());
    } catch (const rpc::ConnectError& e) {
      BridgedError form;
      form.domain = "pandrel.rpc.ConnectError";
      form.code = static_cast<std::int64_t>(e.code);
      // The code's name stands in only when there is no message at all; an empty message is kept.
      form.description = e.message.value_or(std::string(rpc::codeName(e.code)));
      form.typeName = currentTypeName();
      form.underlyingError = e.underlyingError;
      return form;
    } catch (const std::exception& e) {
      return typeNameForm(currentTypeName(), e.what());
    } catch (...) {
      return typeNameForm(currentTypeName(), {});
    }
  } catch (...) {
    // Only an allocation failure while building the form gets here.
    return BridgedError{};
  }
}

}  // namespace pandrel::core
