/*
 * Converts crash records to JSON and back, and makes the ids and timestamps they carry. Writing is
 * sparse: optional entries that are empty are left out, not written as null. Reading is strict
 * about the few entries a record cannot do without and lenient about the rest, where a wrong type
 * mostly falls back to a default or is skipped. Both directions share the same level names,
 * address format and time conversion, so a change to one side has to be matched in the other.
 */
#include "core/crash/crash_event.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include <crypto/random.h>

namespace pandrel::crash {

namespace {

// Indexed by the enum's numeric value in both directions, so the order must stay that of
// CrashLevel.
constexpr std::array<std::string_view, 5> kLevelNames = {"debug", "info", "warning", "error", "fatal"};

using json = nlohmann::json;

// A missing entry and one that is not text give the same result, none; callers cannot tell them
// apart.
std::optional<std::string> optionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Anything but an object gives empty data, not an error.
CrashData dataFrom(const json& object) {
  CrashData data;
  if (!object.is_object()) return data;
  for (const auto& [key, value] : object.items()) data.emplace(key, value);
  return data;
}

json dataJSON(const CrashData& data) {
  json out = json::object();
  for (const auto& [key, value] : data) out[key] = value;
  return out;
}

std::string hexAddress(std::uint64_t address) {
  // Room for "0x", the 16 digits of a full 64-bit value and the terminating zero. The digits are
  // not padded, so 0 becomes "0x0".
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

// Reads back what hexAddress writes, and nothing looser: capitals are refused. A length of 3 to 18
// means 1 to 16 digits after "0x", so the value cannot overflow 64 bits.
std::optional<std::uint64_t> addressFrom(const json& frame) {
  const auto text = optionalText(frame, "instruction_addr");
  if (!text || text->size() < 3 || text->size() > 18 || text->compare(0, 2, "0x") != 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < text->size(); ++i) {
    const char c = (*text)[i];
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    // "0x1f" goes 0, then 0 * 16 + 1 = 1, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

// There is no range check, so the level must be one of the declared enumerators.
std::string_view levelName(CrashLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// The match is exact and case-sensitive: "Error" gives none, and the caller picks the fallback.
std::optional<CrashLevel> crashLevel(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<CrashLevel>(i);
  }
  return std::nullopt;
}

std::string newEventId() {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::random_bytes(bytes)) {
    // The kernel's source failing is next to impossible; an id only needs to be unique here.
    std::random_device device;
    // Each call yields a wider number, of which the low 8 bits are kept.
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (std::uint8_t byte : bytes) {
    // High half first: the byte 0xa3 becomes "a3". Sixteen bytes give the 32 digits that isEventId
    // asks for.
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0x0f]);
  }
  return id;
}

bool isEventId(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The result is a double. At around 1.7 billion seconds its steps are about a quarter of a
// microsecond, so a finer timestamp may not come back exactly equal after a round trip.
double secondsSince1970(runtime::Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

runtime::Date dateFromSecondsSince1970(double seconds) {
  // NaN and infinity have no meaningful conversion to a time, so they become the epoch.
  if (!std::isfinite(seconds)) return runtime::Date{};
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::duration<double>(seconds)));
}

json toJSON(const CrashBreadcrumb& breadcrumb) {
  json out = {{"timestamp", secondsSince1970(breadcrumb.timestamp)},
              {"category", breadcrumb.category},
              {"level", levelName(breadcrumb.level)},
              {"type", breadcrumb.type}};
  if (breadcrumb.message) out["message"] = *breadcrumb.message;
  if (!breadcrumb.data.empty()) out["data"] = dataJSON(breadcrumb.data);
  return out;
}

json toJSON(const CrashUser& user) {
  json out = json::object();
  if (user.id) out["id"] = *user.id;
  if (user.email) out["email"] = *user.email;
  if (user.username) out["username"] = *user.username;
  if (user.ipAddress) out["ip_address"] = *user.ipAddress;
  return out;
}

// The first four entries are written for every event; the others only when they hold something. An
// empty list or map therefore reads back the same as one that was never set.
json toJSON(const CrashEvent& event) {
  json out = {{"event_id", event.eventId},
              {"timestamp", secondsSince1970(event.timestamp)},
              {"level", levelName(event.level)},
              {"platform", event.platform}};
  if (event.release) out["release"] = *event.release;
  if (event.environment) out["environment"] = *event.environment;
  // nlohmann reads a braced list of pairs whose first parts are text as an object, so the double
  // braces make {"formatted": text}.
  if (event.message) out["message"] = {{"formatted", *event.message}};
  if (!event.exceptions.empty()) {
    json values = json::array();
    for (const CrashException& exception : event.exceptions) {
      // The mechanism is written for every exception, even with its default values, so "handled"
      // is always stated explicitly.
      json value = {{"type", exception.type},
                    {"value", exception.value},
                    {"mechanism", {{"type", exception.mechanism}, {"handled", exception.handled}}}};
      if (!exception.frames.empty()) {
        json frames = json::array();
        // Frames keep the order of the record, innermost first.
        for (std::uint64_t address : exception.frames) frames.push_back({{"instruction_addr", hexAddress(address)}});
        value["stacktrace"] = {{"frames", frames}};
      }
      values.push_back(std::move(value));
    }
    out["exception"] = {{"values", values}};
  }
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (event.user) out["user"] = toJSON(*event.user);
  if (!event.contexts.empty()) {
    json contexts = json::object();
    for (const auto& [name, context] : event.contexts) contexts[name] = dataJSON(context);
    out["contexts"] = contexts;
  }
  if (!event.extra.empty()) out["extra"] = dataJSON(event.extra);
  if (event.request) out["request"] = *event.request;
  if (event.error) out["error"] = *event.error;
  if (event.serverName) out["server_name"] = *event.serverName;
  if (event.transaction) out["transaction"] = *event.transaction;
  if (!event.fingerprint.empty()) out["fingerprint"] = event.fingerprint;
  if (!event.breadcrumbs.empty()) {
    json values = json::array();
    for (const CrashBreadcrumb& breadcrumb : event.breadcrumbs) values.push_back(toJSON(breadcrumb));
    out["breadcrumbs"] = {{"values", values}};
  }
  return out;
}

// Only the category and a numeric timestamp are required. An unknown level name becomes info,
// which is also what a missing level leaves in place.
std::optional<CrashBreadcrumb> breadcrumbFromJSON(const json& in) {
  if (!in.is_object()) return std::nullopt;
  const auto category = optionalText(in, "category");
  const auto timestamp = in.find("timestamp");
  if (!category || timestamp == in.end() || !timestamp->is_number()) return std::nullopt;
  CrashBreadcrumb breadcrumb;
  breadcrumb.category = *category;
  breadcrumb.timestamp = dateFromSecondsSince1970(timestamp->get<double>());
  breadcrumb.message = optionalText(in, "message");
  if (auto level = optionalText(in, "level")) breadcrumb.level = crashLevel(*level).value_or(CrashLevel::info);
  if (auto type = optionalText(in, "type")) breadcrumb.type = *type;
  if (auto data = in.find("data"); data != in.end()) breadcrumb.data = dataFrom(*data);
  return breadcrumb;
}

// Needs only an object: an empty one gives a user with no fields set, which is not the same as no
// user.
std::optional<CrashUser> userFromJSON(const json& in) {
  if (!in.is_object()) return std::nullopt;
  CrashUser user;
  user.id = optionalText(in, "id");
  user.email = optionalText(in, "email");
  user.username = optionalText(in, "username");
  user.ipAddress = optionalText(in, "ip_address");
  return user;
}

std::optional<CrashEvent> eventFromJSON(const json& in) {
  if (!in.is_object()) return std::nullopt;
  const auto eventId = optionalText(in, "event_id");
  const auto timestamp = in.find("timestamp");
  // The id must have the exact form newEventId produces; one in capitals refuses the whole event.
  if (!eventId || !isEventId(*eventId) || timestamp == in.end() || !timestamp->is_number()) return std::nullopt;
  CrashEvent event;
  event.eventId = *eventId;
  event.timestamp = dateFromSecondsSince1970(timestamp->get<double>());
  // An unknown level name becomes error, the same as the default that stays when the entry is
  // missing.
  if (auto level = optionalText(in, "level")) event.level = crashLevel(*level).value_or(CrashLevel::error);
  if (auto platform = optionalText(in, "platform")) event.platform = *platform;
  event.release = optionalText(in, "release");
  event.environment = optionalText(in, "environment");
  if (auto message = in.find("message"); message != in.end() && message->is_object()) {
    event.message = optionalText(*message, "formatted");
  }
  if (auto exception = in.find("exception"); exception != in.end() && exception->is_object()) {
    const auto values = exception->find("values");
    if (values != exception->end() && values->is_array()) {
      for (const json& value : *values) {
        // An exception entry that is not an object refuses the whole event, whereas a bad frame or
        // breadcrumb further down is merely skipped.
        if (!value.is_object()) return std::nullopt;
        CrashException record;
        record.type = optionalText(value, "type").value_or("");
        record.value = optionalText(value, "value").value_or("");
        // Without a mechanism object the record keeps its defaults, "generic" and handled.
        if (auto mechanism = value.find("mechanism"); mechanism != value.end() && mechanism->is_object()) {
          record.mechanism = optionalText(*mechanism, "type").value_or("generic");
          const auto handled = mechanism->find("handled");
          // Only an explicit false marks the exception as unhandled; a missing entry or one of
          // another type counts as handled.
          record.handled = handled == mechanism->end() || !handled->is_boolean() || handled->get<bool>();
        }
        if (auto stack = value.find("stacktrace"); stack != value.end() && stack->is_object()) {
          const auto frames = stack->find("frames");
          if (frames != stack->end() && frames->is_array()) {
            for (const json& frame : *frames) {
              // A frame with no readable address is left out and the others close up in their
              // order, so the list can be shorter than the one in the JSON.
              if (auto address = addressFrom(frame)) record.frames.push_back(*address);
            }
          }
        }
        event.exceptions.push_back(std::move(record));
      }
    }
  }
  if (auto tags = in.find("tags"); tags != in.end() && tags->is_object()) {
    for (const auto& [key, value] : tags->items()) {
      // Tags are text only: {"a": "x", "b": 5} keeps "a" and drops "b" without converting the
      // number.
      if (value.is_string()) event.tags[key] = value.get<std::string>();
    }
  }
  // A "user" that is not an object leaves the event without a user and does not refuse it.
  if (auto user = in.find("user"); user != in.end()) event.user = userFromJSON(*user);
  if (auto contexts = in.find("contexts"); contexts != in.end() && contexts->is_object()) {
    for (const auto& [name, context] : contexts->items()) {
      if (context.is_object()) event.contexts[name] = dataFrom(context);
    }
  }
  if (auto extra = in.find("extra"); extra != in.end()) event.extra = dataFrom(*extra);
  // Request and error are kept as whatever JSON they are, with no check of their shape.
  if (auto request = in.find("request"); request != in.end()) event.request = *request;
  if (auto error = in.find("error"); error != in.end()) event.error = *error;
  event.serverName = optionalText(in, "server_name");
  event.transaction = optionalText(in, "transaction");
  if (auto fingerprint = in.find("fingerprint"); fingerprint != in.end() && fingerprint->is_array()) {
    for (const json& part : *fingerprint) {
      if (part.is_string()) event.fingerprint.push_back(part.get<std::string>());
    }
  }
  if (auto breadcrumbs = in.find("breadcrumbs"); breadcrumbs != in.end() && breadcrumbs->is_object()) {
    const auto values = breadcrumbs->find("values");
    if (values != breadcrumbs->end() && values->is_array()) {
      for (const json& value : *values) {
        // Breadcrumbs are judged one by one: one without a category or a numeric timestamp is
        // dropped, and the rest of the trail stays in order.
        if (auto breadcrumb = breadcrumbFromJSON(value)) event.breadcrumbs.push_back(std::move(*breadcrumb));
      }
    }
  }
  return event;
}

}  // namespace pandrel::crash
