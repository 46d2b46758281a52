/*
 * The engine's C interface: the only way the application reaches the engine.
 *
 * Calling convention
 * - Every value that is not a plain machine number travels as bytes in an EngineBuffer. Values inside
 *   a buffer are big-endian with no header, alignment or padding; a text that is a whole argument or a
 *   whole result is its raw UTF-8 bytes, every other value is exactly one encoded value (bool: 1 byte;
 *   u32/i32: 4 bytes; u64/i64: 8 bytes; text, byte sequence, sequence: i32 length or count, then the
 *   bytes or elements; optional: tag byte 0 absent / 1 present then the value; record: its fields in
 *   declared order).
 * - Only the engine creates and releases EngineBuffers. The engine consumes every buffer passed to it
 *   as an argument, and every error buffer a callback hands back to it. The application releases every
 *   buffer it receives (a result, a status's error buffer, a progress record) exactly once, through
 *   engine_export_buffer_free, after it has finished reading it.
 * - Every export that may fail takes a pointer to an EngineCallStatus as its last argument. The caller
 *   initialises it to code 0 with an empty error buffer; the engine writes it. Status codes are the
 *   ENGINE_CALL_* constants below. On a non-zero code the function's return value is meaningless and
 *   carries no buffer.
 * - Every call is synchronous and runs on the calling thread; callbacks of the bundle build run on that
 *   thread too, nested inside the build call.
 *
 * Contract: the application compares engine_export_contract_version() and the twelve checksums with the
 * constants below before its first call. Each checksum is the first two bytes (big-endian) of the
 * SHA-256 digest of the signature text next to it; a signature change changes both.
 */
#ifndef PANDREL_ENGINE_H
#define PANDREL_ENGINE_H

#include <stdint.h>

#if defined(PANDREL_ENGINE_BUILDING_LIBRARY)
#define PANDREL_ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define PANDREL_ENGINE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A byte buffer owned by the engine. data == NULL implies capacity == length == 0; otherwise
 * length <= capacity. An empty buffer may carry a non-null placeholder pointer. */
typedef struct EngineBuffer {
  uint64_t capacity;
  uint64_t length;
  uint8_t* data;
} EngineBuffer;

/* Bytes owned by the caller, lent for one call; the engine copies them. data may be NULL only when
 * length is 0. */
typedef struct BorrowedBytes {
  int32_t length;
  const uint8_t* data;
} BorrowedBytes;

enum {
  ENGINE_CALL_SUCCESS = 0,   /* the result is valid; errorBuffer unchanged */
  ENGINE_CALL_ERROR = 1,     /* declared error (no export of this interface declares one) */
  ENGINE_CALL_PANIC = 2,     /* internal failure; errorBuffer holds the message as raw UTF-8, maybe empty */
  ENGINE_CALL_CANCELLED = 3  /* never produced by this interface */
};

typedef struct EngineCallStatus {
  int8_t code;
  EngineBuffer errorBuffer;
} EngineCallStatus;

/* The application's progress callbacks of the bundle build, registered once per process. Handles are
 * the application's; the engine calls free exactly once for every handle it was given. */
typedef void (*SyncBootstrapBuildProgressReporterFree)(uint64_t handle);
typedef uint64_t (*SyncBootstrapBuildProgressReporterClone)(uint64_t handle);
/* progress: one encoded SyncBootstrapBuildProgress, owned by the application from here on.
 * result: a slot that is left untouched. */
typedef void (*SyncBootstrapBuildProgressReporterOnProgress)(uint64_t handle, EngineBuffer progress, void* result,
                                                             EngineCallStatus* status);
/* Writes 1 (stop) or 0 (go on) into *result. */
typedef void (*SyncBootstrapBuildProgressReporterShouldCancel)(uint64_t handle, int8_t* result,
                                                               EngineCallStatus* status);

typedef struct SyncBootstrapBuildProgressReporterVTable {
  SyncBootstrapBuildProgressReporterFree free;
  SyncBootstrapBuildProgressReporterClone clone;
  SyncBootstrapBuildProgressReporterOnProgress on_progress;
  SyncBootstrapBuildProgressReporterShouldCancel should_cancel;
} SyncBootstrapBuildProgressReporterVTable;

/* ---- Contract constants (both halves compile these in) ---- */

#define PANDREL_ENGINE_CONTRACT_VERSION 30u

#define PANDREL_ENGINE_SIGNATURE_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH \
  "get_anonymous_metric_message_count_for_path(chat_db_path: string) -> optional<u64>"
#define PANDREL_ENGINE_CHECKSUM_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH 51454u
#define PANDREL_ENGINE_SIGNATURE_GET_CHAT_DB_SIZE "get_chat_db_size() -> f64"
#define PANDREL_ENGINE_CHECKSUM_GET_CHAT_DB_SIZE 34860u
#define PANDREL_ENGINE_SIGNATURE_GET_EFFECTIVE_CHAT_DB_PATH "get_effective_chat_db_path() -> string"
#define PANDREL_ENGINE_CHECKSUM_GET_EFFECTIVE_CHAT_DB_PATH 54603u
#define PANDREL_ENGINE_SIGNATURE_GET_LIGHTWEIGHT_MESSAGE_STATS                                             \
  "get_lightweight_message_stats(chat_db_path: string, addressbook_db_path: string, top_words_limit: " \
  "optional<u32>) -> LightweightMessageStats"
#define PANDREL_ENGINE_CHECKSUM_GET_LIGHTWEIGHT_MESSAGE_STATS 61490u
#define PANDREL_ENGINE_SIGNATURE_GET_TOTAL_CONVERSATIONS_FOR_PATH \
  "get_total_conversations_for_path(chat_db_path: string) -> optional<u64>"
#define PANDREL_ENGINE_CHECKSUM_GET_TOTAL_CONVERSATIONS_FOR_PATH 34714u
#define PANDREL_ENGINE_SIGNATURE_GET_UNIQUE_CONTACT_COUNT_FOR_PATH \
  "get_unique_contact_count_for_path(chat_db_path: string) -> optional<u64>"
#define PANDREL_ENGINE_CHECKSUM_GET_UNIQUE_CONTACT_COUNT_FOR_PATH 45140u
#define PANDREL_ENGINE_SIGNATURE_HARVEST_ONBOARDING_TUNNEL_DECK                                           \
  "harvest_onboarding_tunnel_deck(chat_db_path: string, addressbook_db_path: string, target_deck_count: " \
  "u32, max_messages_per_conversation: u32) -> sequence<OnboardingTunnelDeckMessage>"
#define PANDREL_ENGINE_CHECKSUM_HARVEST_ONBOARDING_TUNNEL_DECK 58024u
#define PANDREL_ENGINE_SIGNATURE_INIT_ENGINE_LOGGING "init_engine_logging()"
#define PANDREL_ENGINE_CHECKSUM_INIT_ENGINE_LOGGING 1764u
#define PANDREL_ENGINE_SIGNATURE_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS                                 \
  "prepare_sync_bootstrap_bundle_with_progress(chat_db_path: string, addressbook_db_path: string, user_id: " \
  "string, device_id: string, sync_key: bytes, batch_id: string, operation_seed_ms: i64, "                    \
  "output_directory_path: string, progress_reporter: SyncBootstrapBuildProgressReporter) -> "                 \
  "PreparedSyncBootstrapBundle"
#define PANDREL_ENGINE_CHECKSUM_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS 20253u
#define PANDREL_ENGINE_SIGNATURE_SET_DEFAULT_PHONE_REGION "set_default_phone_region(region: optional<string>)"
#define PANDREL_ENGINE_CHECKSUM_SET_DEFAULT_PHONE_REGION 16887u
#define PANDREL_ENGINE_SIGNATURE_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS \
  "SyncBootstrapBuildProgressReporter.on_progress(progress: SyncBootstrapBuildProgress)"
#define PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS 10473u
#define PANDREL_ENGINE_SIGNATURE_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL \
  "SyncBootstrapBuildProgressReporter.should_cancel() -> bool"
#define PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL 15033u

/* ---- Buffers ---- */

/* A new buffer holding a copy of the bytes (capacity == length == byte count); zero bytes give an
 * empty buffer. */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_buffer_from_bytes(BorrowedBytes bytes, EngineCallStatus* status);
/* Releases a buffer the engine created. */
PANDREL_ENGINE_EXPORT void engine_export_buffer_free(EngineBuffer buffer, EngineCallStatus* status);

/* ---- Contract ---- */

PANDREL_ENGINE_EXPORT uint32_t engine_export_contract_version(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_anonymous_metric_message_count_for_path(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_chat_db_size(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_effective_chat_db_path(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_lightweight_message_stats(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_total_conversations_for_path(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_get_unique_contact_count_for_path(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_harvest_onboarding_tunnel_deck(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_init_engine_logging(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_prepare_sync_bootstrap_bundle_with_progress(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_set_default_phone_region(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_on_progress(void);
PANDREL_ENGINE_EXPORT uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_should_cancel(void);

/* ---- Operations ---- */

/* Sets up the engine's logging once per process. */
PANDREL_ENGINE_EXPORT void engine_export_init_engine_logging(EngineCallStatus* status);
/* region: encoded optional text. The first call in a process decides the default phone region. */
PANDREL_ENGINE_EXPORT void engine_export_set_default_phone_region(EngineBuffer region, EngineCallStatus* status);
/* Returns a top-level text (raw UTF-8; empty when no candidate exists). */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_get_effective_chat_db_path(EngineCallStatus* status);
/* Size of the effective Messages database in MiB; 0 when none exists. */
PANDREL_ENGINE_EXPORT double engine_export_get_chat_db_size(EngineCallStatus* status);
/* chat_db_path: top-level text. Each returns an encoded optional u64. */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_get_total_conversations_for_path(EngineBuffer chat_db_path,
                                                                                  EngineCallStatus* status);
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_get_unique_contact_count_for_path(EngineBuffer chat_db_path,
                                                                                   EngineCallStatus* status);
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_get_anonymous_metric_message_count_for_path(
    EngineBuffer chat_db_path, EngineCallStatus* status);
/* chat_db_path, addressbook_db_path: top-level texts; top_words_limit: encoded optional u32. Returns an
 * encoded LightweightMessageStats. */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_get_lightweight_message_stats(EngineBuffer chat_db_path,
                                                                               EngineBuffer addressbook_db_path,
                                                                               EngineBuffer top_words_limit,
                                                                               EngineCallStatus* status);
/* Returns an encoded sequence of OnboardingTunnelDeckMessage. */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_harvest_onboarding_tunnel_deck(
    EngineBuffer chat_db_path, EngineBuffer addressbook_db_path, uint32_t target_deck_count,
    uint32_t max_messages_per_conversation, EngineCallStatus* status);
/* sync_key: encoded byte sequence; every other buffer a top-level text; progress_reporter: a handle of
 * the registered callback table. Returns an encoded PreparedSyncBootstrapBundle. The handle is freed
 * exactly once before the call returns, whatever the outcome. */
PANDREL_ENGINE_EXPORT EngineBuffer engine_export_prepare_sync_bootstrap_bundle_with_progress(
    EngineBuffer chat_db_path, EngineBuffer addressbook_db_path, EngineBuffer user_id, EngineBuffer device_id,
    EngineBuffer sync_key, EngineBuffer batch_id, int64_t operation_seed_ms, EngineBuffer output_directory_path,
    uint64_t progress_reporter, EngineCallStatus* status);

/* ---- Callbacks ---- */

/* Stores the application's callback table; the table must live for the rest of the process. */
PANDREL_ENGINE_EXPORT void engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(
    const SyncBootstrapBuildProgressReporterVTable* vtable);

#ifdef __cplusplus
}
#endif

#endif /* PANDREL_ENGINE_H */
