// The records the crash reporter keeps and sends: breadcrumbs, the scope's user, exceptions and
// events, and their JSON form on the wire and in the outbox.
//
// An event's JSON is one object: "event_id" (32 lowercase hexadecimal digits), "timestamp"
// (seconds since 1970 as a number), "level", "platform", "release", "environment", and when
// present "message" ({"formatted": text}), "exception" ({"values": [{"type", "value",
// "mechanism": {"type", "handled"}, "stacktrace": {"frames": [{"instruction_addr"}]}}]}), "tags",
// "user" ({"id"}), "contexts", "extra", "request", "error", "server_name", "transaction",
// "fingerprint" and "breadcrumbs" ({"values": [{"timestamp", "category", "level", "type",
// "message", "data"}]}). Values are plain data: copy them freely, use them on any one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"

namespace pandrel::crash {

enum class CrashLevel { debug, info, warning, error, fatal };

std::string_view levelName(CrashLevel level);
std::optional<CrashLevel> crashLevel(std::string_view name);

// Text keys to values of any JSON kind (a breadcrumb's data, a context, extra data).
using CrashData = std::map<std::string, nlohmann::json>;

struct CrashBreadcrumb {
  runtime::Date timestamp{};
  std::string category;
  std::optional<std::string> message;
  CrashLevel level = CrashLevel::info;
  std::string type = "default";
  CrashData data;

  friend bool operator==(const CrashBreadcrumb&, const CrashBreadcrumb&) = default;
};

struct CrashUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> ipAddress;

  static CrashUser withId(std::string id) {
    CrashUser user;
    user.id = std::move(id);
    return user;
  }

  friend bool operator==(const CrashUser&, const CrashUser&) = default;
};

struct CrashException {
  std::string type;   // "SIGSEGV", "std::runtime_error"
  std::string value;  // what happened, in words
  std::string mechanism = "generic";  // "signalhandler", "terminate", "generic"
  bool handled = true;
  std::vector<std::uint64_t> frames;  // instruction addresses, innermost first

  friend bool operator==(const CrashException&, const CrashException&) = default;
};

struct CrashEvent {
  std::string eventId;  // 32 lowercase hexadecimal digits
  runtime::Date timestamp{};
  CrashLevel level = CrashLevel::error;
  std::string platform = "native";
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> message;  // the formatted message
  std::vector<CrashException> exceptions;
  std::map<std::string, std::string> tags;
  std::optional<CrashUser> user;
  std::map<std::string, CrashData> contexts;  // "device", "os", ...
  CrashData extra;
  std::optional<nlohmann::json> request;
  std::optional<nlohmann::json> error;  // a handled error object as captured
  std::optional<std::string> serverName;
  std::optional<std::string> transaction;
  std::vector<std::string> fingerprint;
  std::vector<CrashBreadcrumb> breadcrumbs;

  friend bool operator==(const CrashEvent&, const CrashEvent&) = default;
};

// A fresh event id: 32 lowercase hexadecimal digits from the system's random source.
std::string newEventId();

// Seconds since 1970 (fractional) and back.
double secondsSince1970(runtime::Date date);
runtime::Date dateFromSecondsSince1970(double seconds);

nlohmann::json toJSON(const CrashBreadcrumb& breadcrumb);
nlohmann::json toJSON(const CrashUser& user);
nlohmann::json toJSON(const CrashEvent& event);

// The record back from its JSON; none when the JSON is not that record's shape (a missing or
// wrongly typed required entry). Unknown entries are ignored.
std::optional<CrashBreadcrumb> breadcrumbFromJSON(const nlohmann::json& json);
std::optional<CrashUser> userFromJSON(const nlohmann::json& json);
std::optional<CrashEvent> eventFromJSON(const nlohmann::json& json);

// Whether the text is an event id (32 lowercase hexadecimal digits).
bool isEventId(std::string_view text);

}  // namespace pandrel::crash
