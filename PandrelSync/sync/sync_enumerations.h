// The closed enumerations of the sync records and the fixed limits of the sync protocol.
//
// Every enumeration travels as one lower-case, underscore-separated text (its raw value). They
// have no "unspecified" case and cannot hold a value they do not know: `fromRawValue` gives none
// for any other text (exact, case-sensitive), and JSON decoding of such text is data corrupted, of
// a non-string a type mismatch (core/json_coding.h). A case hashes exactly as its raw value text.
// Cases are numbered in declaration order, which is the order of each raw-value table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/raw_value_enum.h"

namespace pandrel::sync {

// Kind of a sync event.
enum class SyncV5EventKind { newMessage };

// What a snapshot holds.
enum class SyncV5SnapshotKind { full, compact };

// Server-side state of a snapshot.
enum class SyncV5SnapshotStatus { uploading, active, superseded, deleted };

// What a catch-up answer contains.
enum class SyncV5CurrentStatus { caughtUp, events, snapshotRequired };

// Why the server requires a snapshot.
enum class SyncV5SnapshotReason { noSnapshot, eventGap, tailTooLarge, snapshotDeleted, manifestTooLarge, clientTooStale };

// Push-notification environment of a device token.
enum class SyncV5PushEnvironment { sandbox, production };

// The sync stream a record belongs to.
enum class SyncStream { messages };

// Sizes the sync run applies to snapshot uploads, in bytes.
namespace SyncProtocolLimits {
// Preferred size of one snapshot upload part (5 MiB).
inline constexpr std::int64_t v5SnapshotDefaultPartBytes = 5 * 1024 * 1024;
// Largest total snapshot payload that may be uploaded (2^32, one more than the largest uint32).
inline constexpr std::int64_t v5SnapshotMaxBytes = std::int64_t{1} << 32;
}  // namespace SyncProtocolLimits

// Bounds of the values a sync failure report states.
namespace SyncFailureReportLimits {
// Ceiling of the elapsed time, in milliseconds (24 hours).
inline constexpr std::int64_t maxElapsedMs = 86400000;
// Largest absolute error code.
inline constexpr std::int64_t maxErrorCodeMagnitude = 1000000;
}  // namespace SyncFailureReportLimits

}  // namespace pandrel::sync

namespace pandrel {

template <>
struct RawValueTable<sync::SyncV5EventKind> {
  static constexpr std::string_view typeName = "SyncV5EventKind";
  static constexpr std::array<std::string_view, 1> values = {"new_message"};
};

template <>
struct RawValueTable<sync::SyncV5SnapshotKind> {
  static constexpr std::string_view typeName = "SyncV5SnapshotKind";
  static constexpr std::array<std::string_view, 2> values = {"full", "compact"};
};

template <>
struct RawValueTable<sync::SyncV5SnapshotStatus> {
  static constexpr std::string_view typeName = "SyncV5SnapshotStatus";
  static constexpr std::array<std::string_view, 4> values = {"uploading", "active", "superseded", "deleted"};
};

template <>
struct RawValueTable<sync::SyncV5CurrentStatus> {
  static constexpr std::string_view typeName = "SyncV5CurrentStatus";
  static constexpr std::array<std::string_view, 3> values = {"caught_up", "events", "snapshot_required"};
};

template <>
struct RawValueTable<sync::SyncV5SnapshotReason> {
  static constexpr std::string_view typeName = "SyncV5SnapshotReason";
  static constexpr std::array<std::string_view, 6> values = {"no_snapshot",      "event_gap",          "tail_too_large",
                                                             "snapshot_deleted", "manifest_too_large", "client_too_stale"};
};

template <>
struct RawValueTable<sync::SyncV5PushEnvironment> {
  static constexpr std::string_view typeName = "SyncV5PushEnvironment";
  static constexpr std::array<std::string_view, 2> values = {"sandbox", "production"};
};

template <>
struct RawValueTable<sync::SyncStream> {
  static constexpr std::string_view typeName = "SyncStream";
  static constexpr std::array<std::string_view, 1> values = {"messages"};
};

}  // namespace pandrel

template <>
struct std::hash<pandrel::sync::SyncV5EventKind> : pandrel::RawValueHash<pandrel::sync::SyncV5EventKind> {};
template <>
struct std::hash<pandrel::sync::SyncV5SnapshotKind> : pandrel::RawValueHash<pandrel::sync::SyncV5SnapshotKind> {};
template <>
struct std::hash<pandrel::sync::SyncV5SnapshotStatus> : pandrel::RawValueHash<pandrel::sync::SyncV5SnapshotStatus> {};
template <>
struct std::hash<pandrel::sync::SyncV5CurrentStatus> : pandrel::RawValueHash<pandrel::sync::SyncV5CurrentStatus> {};
template <>
struct std::hash<pandrel::sync::SyncV5SnapshotReason> : pandrel::RawValueHash<pandrel::sync::SyncV5SnapshotReason> {};
template <>
struct std::hash<pandrel::sync::SyncV5PushEnvironment> : pandrel::RawValueHash<pandrel::sync::SyncV5PushEnvironment> {};
template <>
struct std::hash<pandrel::sync::SyncStream> : pandrel::RawValueHash<pandrel::sync::SyncStream> {};
