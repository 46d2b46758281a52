// The C interface of the engine library: every export decodes its arguments, runs its operation inside
// the fault guard and encodes the result. Nothing here knows what an operation does.
#include <memory>
#include <utility>

#include "bridge/buffer.h"
#include "bridge/call.h"
#include "bridge/callback_proxy.h"
#include "bridge/codec.h"
#include "bridge/entry_calls.h"
#include "pandrel_engine.h"

using namespace engine::bridge;

namespace {

// The temporary `OwnedBuffer` lives until the returned string has been built, then releases the
// caller's buffer. It suits exports with one buffer argument; those with several use
// `take_buffers` instead.
std::string take_text(EngineBuffer buffer) { return OwnedBuffer(buffer).text(); }

}  // namespace

extern "C" {

// The result is a copy, so the caller keeps its own bytes and later hands the returned buffer to
// an export that consumes it or to `engine_export_buffer_free`. A negative length, or a null
// pointer with a non-zero length, ends in status 2.
EngineBuffer engine_export_buffer_from_bytes(BorrowedBytes bytes, EngineCallStatus* status) {
  return guarded_call(status, [&] { return buffer_from_borrowed(bytes); });
}

// An empty buffer with null data is accepted, while null data with a non-zero capacity or length
// is reported through `status`.
void engine_export_buffer_free(EngineBuffer buffer, EngineCallStatus* status) {
  guarded_call(status, [&] { free_buffer(buffer); });
}

// This and the checksum exports return constants and take no status, so a caller can compare them
// before making any other call.
uint32_t engine_export_contract_version(void) { return PANDREL_ENGINE_CONTRACT_VERSION; }

// Each checksum must equal the first two bytes of the SHA-256 of its signature text, which the
// export test recomputes. Changing a signature therefore means changing its constant too.
uint16_t engine_export_checksum_get_anonymous_metric_message_count_for_path(void) {
  return PANDREL_ENGINE_CHECKSUM_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH;
}
uint16_t engine_export_checksum_get_chat_db_size(void) { return PANDREL_ENGINE_CHECKSUM_GET_CHAT_DB_SIZE; }
uint16_t engine_export_checksum_get_effective_chat_db_path(void) {
  return PANDREL_ENGINE_CHECKSUM_GET_EFFECTIVE_CHAT_DB_PATH;
}
uint16_t engine_export_checksum_get_lightweight_message_stats(void) {
  return PANDREL_ENGINE_CHECKSUM_GET_LIGHTWEIGHT_MESSAGE_STATS;
}
uint16_t engine_export_checksum_get_total_conversations_for_path(void) {
  return PANDREL_ENGINE_CHECKSUM_GET_TOTAL_CONVERSATIONS_FOR_PATH;
}
uint16_t engine_export_checksum_get_unique_contact_count_for_path(void) {
  return PANDREL_ENGINE_CHECKSUM_GET_UNIQUE_CONTACT_COUNT_FOR_PATH;
}
uint16_t engine_export_checksum_harvest_onboarding_tunnel_deck(void) {
  return PANDREL_ENGINE_CHECKSUM_HARVEST_ONBOARDING_TUNNEL_DECK;
}
uint16_t engine_export_checksum_init_engine_logging(void) { return PANDREL_ENGINE_CHECKSUM_INIT_ENGINE_LOGGING; }
uint16_t engine_export_checksum_prepare_sync_bootstrap_bundle_with_progress(void) {
  return PANDREL_ENGINE_CHECKSUM_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS;
}
uint16_t engine_export_checksum_set_default_phone_region(void) {
  return PANDREL_ENGINE_CHECKSUM_SET_DEFAULT_PHONE_REGION;
}
uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_on_progress(void) {
  return PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS;
}
uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_should_cancel(void) {
  return PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL;
}

void engine_export_init_engine_logging(EngineCallStatus* status) {
  guarded_call(status, [] { entry::init_engine_logging(); });
}

void engine_export_set_default_phone_region(EngineBuffer region, EngineCallStatus* status) {
  guarded_call(status, [&] {
    // Declared outside the decoding lambda so that the bytes stay valid while they are read, and
    // inside the guard so that a malformed buffer becomes a status.
    OwnedBuffer region_bytes(region);
    // A decoding failure is reported with the parameter name in front, as in "Failed to convert
    // arg 'region':", and leaves the region untouched because the setter is not reached.
    auto decoded = decode_argument("region", [&] { return decode_optional_text(region_bytes.bytes()); });
    entry::set_default_phone_region(std::move(decoded));
  });
}

EngineBuffer engine_export_get_effective_chat_db_path(EngineCallStatus* status) {
  return guarded_call(status, [] { return buffer_from_text(entry::get_effective_chat_db_path()); });
}

// The number is returned directly, without a buffer. A fault yields 0.0, so the caller has to look
// at the status to tell a failure from a size of zero.
double engine_export_get_chat_db_size(EngineCallStatus* status) {
  return guarded_call(status, [] { return entry::get_chat_db_size(); });
}

// The path is raw text delimited by the buffer's own length, without the tag and count that an
// optional text carries. The result is one byte 0 when there is no count, otherwise a tag and the
// number.
EngineBuffer engine_export_get_total_conversations_for_path(EngineBuffer chat_db_path, EngineCallStatus* status) {
  return guarded_call(status, [&] {
    return encode_optional_u64(entry::get_total_conversations_for_path(take_text(chat_db_path)));
  });
}

EngineBuffer engine_export_get_unique_contact_count_for_path(EngineBuffer chat_db_path, EngineCallStatus* status) {
  return guarded_call(status, [&] {
    return encode_optional_u64(entry::get_unique_contact_count_for_path(take_text(chat_db_path)));
  });
}

EngineBuffer engine_export_get_anonymous_metric_message_count_for_path(EngineBuffer chat_db_path,
                                                                       EngineCallStatus* status) {
  return guarded_call(status, [&] {
    return encode_optional_u64(entry::get_anonymous_metric_message_count_for_path(take_text(chat_db_path)));
  });
}

EngineBuffer engine_export_get_lightweight_message_stats(EngineBuffer chat_db_path, EngineBuffer addressbook_db_path,
                                                         EngineBuffer top_words_limit, EngineCallStatus* status) {
  return guarded_call(status, [&] {
    // Every argument buffer is taken over first, so all of them are released whatever fails.
    auto [chat, addressbook, limit] = take_buffers<3>({chat_db_path, addressbook_db_path, top_words_limit});
    // Decoded before the statistics are gathered, so a bad tag stops the call early. The
    // init-capture hands over the bytes because `limit` is a structured binding, which a lambda
    // can capture by name only from C++20 on.
    auto decoded_limit =
        decode_argument("top_words_limit", [bytes = limit.bytes()] { return decode_optional_u32(bytes); });
    return encode(entry::get_lightweight_message_stats(chat.text(), addressbook.text(), decoded_limit));
  });
}

// The two limits arrive as plain integers and need no decoding; only the two paths are buffers to
// take over.
EngineBuffer engine_export_harvest_onboarding_tunnel_deck(EngineBuffer chat_db_path, EngineBuffer addressbook_db_path,
                                                          uint32_t target_deck_count,
                                                          uint32_t max_messages_per_conversation,
                                                          EngineCallStatus* status) {
  return guarded_call(status, [&] {
    auto [chat, addressbook] = take_buffers<2>({chat_db_path, addressbook_db_path});
    return encode(entry::harvest_onboarding_tunnel_deck(chat.text(), addressbook.text(), target_deck_count,
                                                        max_messages_per_conversation));
  });
}

EngineBuffer engine_export_prepare_sync_bootstrap_bundle_with_progress(
    EngineBuffer chat_db_path, EngineBuffer addressbook_db_path, EngineBuffer user_id, EngineBuffer device_id,
    EngineBuffer sync_key, EngineBuffer batch_id, int64_t operation_seed_ms, EngineBuffer output_directory_path,
    uint64_t progress_reporter, EngineCallStatus* status) {
  return guarded_call(status, [&] {
    // The proxy owns the handle from the start: it is freed exactly once even when an argument fails
    // to decode and the build never runs.
    auto reporter = std::make_unique<ProgressReporterProxy>(progress_reporter);
    // Names are matched to buffers by position only. All seven have the same type, so a swapped
    // pair would still compile and send, say, the user id as the device id.
    auto [chat, addressbook, user, device, key, batch, output] = take_buffers<7>(
        {chat_db_path, addressbook_db_path, user_id, device_id, sync_key, batch_id, output_directory_path});
    // Decoding checks only that the count matches the bytes present. A well-formed key of 31 bytes
    // passes here; the build then turns it down with an error message inside the bundle and a
    // success status.
    auto decoded_key =
        decode_argument("sync_key", [bytes = key.bytes()] { return decode_byte_sequence(bytes); });
    // Key and reporter are moved, so from here on the entry function owns them and they are gone
    // once the build ends.
    return encode(entry::prepare_sync_bootstrap_bundle_with_progress(
        chat.text(), addressbook.text(), user.text(), device.text(), std::move(decoded_key), batch.text(),
        operation_seed_ms, output.text(), std::move(reporter)));
  });
}

// Has to be called before a build is started: without a table the build export ends in status 2.
// Passing null removes the table again. There is no status parameter and no guard around this
// call.
void engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(
    const SyncBootstrapBuildProgressReporterVTable* vtable) {
  register_progress_callbacks(vtable);
}

}  // extern "C"
