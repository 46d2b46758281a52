#pragma once

// The record of a handled error that is reported without a crash. Only validated names and
// identifiers go into it, and only its names and identifiers become the report's tags: the error's
// description, its failing URL and anything else it carries never do.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/crash_report_redaction.h"

namespace pandrel {

class CrashReportNonFatalError {
 public:
  static constexpr std::string_view unnamed = "unnamed";
  static constexpr std::size_t maximumNameLength = maximumCrashReportNameLength;
  static constexpr std::array<std::string_view, 3> tagKeys = {"failure_operation", "failure_reason",
                                                              "error_type"};
  static constexpr std::array<std::string_view, 2> identifierTagKeys = {"import_id", "run_id"};

  using Tags = std::map<std::string, std::string>;

  // Builds the record:
  //   - `operation` and `reason`: the given texts when they are valid names
  //     (isValidCrashReportName), else "unnamed";
  //   - `type`: the qualified name of the error's dynamic type with "." for "::"
  //     ("pandrel.connect.HTTPError") when it is a valid name, else "unnamed";
  //   - `domain` and `code`: the error's domain and code in its platform form (core::bridgeError);
  //     the domain when it is a valid name, else "unnamed";
  //   - `importID` and `runID`: the given texts when they are valid identifiers
  //     (isValidCrashReportIdentifier), else absent.
  // An empty `error` gives type and domain "unnamed" and code 0. Never throws but for memory.
  CrashReportNonFatalError(const std::exception_ptr& error, std::string_view operation,
                           std::string_view reason,
                           std::optional<std::string_view> importID = std::nullopt,
                           std::optional<std::string_view> runID = std::nullopt);

  // The same from an error value; E must be the error's own type (a reference to a base class
  // would record the base).
  template <class E>
    requires(!std::is_same_v<std::remove_cvref_t<E>, std::exception_ptr>)
  CrashReportNonFatalError(const E& error, std::string_view operation, std::string_view reason,
                           std::optional<std::string_view> importID = std::nullopt,
                           std::optional<std::string_view> runID = std::nullopt)
      : CrashReportNonFatalError(std::make_exception_ptr(error), operation, reason, importID,
                                 runID) {}

  const std::string& operation() const { return operation_; }
  const std::string& reason() const { return reason_; }
  const std::string& type() const { return type_; }
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::optional<std::string>& importID() const { return importID_; }
  const std::optional<std::string>& runID() const { return runID_; }

  // "failure_operation" -> operation, "failure_reason" -> reason, "error_type" -> type, and
  // "import_id" -> importID and "run_id" -> runID when present. Domain and code are not tags.
  Tags tags() const;

  // The entries of `tags` that may go out: a key of `identifierTagKeys` with a valid identifier,
  // or a key of `tagKeys` with a valid name. A missing map gives an empty one.
  static Tags retainedTags(const std::optional<Tags>& tags);

  bool operator==(const CrashReportNonFatalError&) const = default;

 private:
  std::string operation_;
  std::string reason_;
  std::string type_;
  std::string domain_;
  std::int64_t code_ = 0;
  std::optional<std::string> importID_;
  std::optional<std::string> runID_;
};

}  // namespace pandrel
