/*
 * Answers the engine's exports from one shared FakeEngine object, so that a test can script
 * results and afterwards check what was called and released. Operation exports that take buffers
 * pass each one to consume(), then run operation(), which counts the call and lets the test's hook
 * write the status, and only then return a result. Buffers come from makeBuffer(), which records
 * their address; engine_export_buffer_free() counts against that address and leaves the memory
 * alone. The memory goes back to the heap in reset(), so a buffer made before a reset must not be
 * read after it.
 */
#include "engine/testing/fake_engine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pandrel::engine::testing {
namespace {

std::vector<std::uint8_t*>& keptMemory() {
  static std::vector<std::uint8_t*> kept;
  return kept;
}

}  // namespace

// The order is a contract with the checksum exports below, which read this array by fixed index:
// the first entry answers as checksums[0], the last as checksums[11]. Moving a line here makes
// functions report each other's values.
FakeEngine::FakeEngine()
    : checksums{PANDREL_ENGINE_CHECKSUM_GET_ANONYMOUS_METRIC_MESSAGE_COUNT_FOR_PATH,
                PANDREL_ENGINE_CHECKSUM_GET_CHAT_DB_SIZE,
                PANDREL_ENGINE_CHECKSUM_GET_EFFECTIVE_CHAT_DB_PATH,
                PANDREL_ENGINE_CHECKSUM_GET_LIGHTWEIGHT_MESSAGE_STATS,
                PANDREL_ENGINE_CHECKSUM_GET_TOTAL_CONVERSATIONS_FOR_PATH,
                PANDREL_ENGINE_CHECKSUM_GET_UNIQUE_CONTACT_COUNT_FOR_PATH,
                PANDREL_ENGINE_CHECKSUM_HARVEST_ONBOARDING_TUNNEL_DECK,
                PANDREL_ENGINE_CHECKSUM_INIT_ENGINE_LOGGING,
                PANDREL_ENGINE_CHECKSUM_PREPARE_SYNC_BOOTSTRAP_BUNDLE_WITH_PROGRESS,
                PANDREL_ENGINE_CHECKSUM_SET_DEFAULT_PHONE_REGION,
                PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_ON_PROGRESS,
                PANDREL_ENGINE_CHECKSUM_METHOD_SYNCBOOTSTRAPBUILDPROGRESSREPORTER_SHOULD_CANCEL} {}

FakeEngine::~FakeEngine() { reset(); }

EngineBuffer FakeEngine::makeBuffer(std::span<const std::uint8_t> bytes) {
  // Empty input gives a null buffer and leaves no record, so its release is counted in emptyFrees
  // and not in freesByData.
  if (bytes.empty()) return EngineBuffer{0, 0, nullptr};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  keptMemory().push_back(data);
  freesByData[data] = 0;
  return EngineBuffer{bytes.size(), bytes.size(), data};
}

EngineBuffer FakeEngine::makeBuffer(std::string_view text) {
  // The cast also picks the overload: a pointer to uint8_t fits only the span version, while a
  // char pointer would form a string_view and call this method again without end.
  return makeBuffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

int FakeEngine::timesFreed(const EngineBuffer& buffer) const {
  // A null buffer, or one whose address has no record, reads as 0. A buffer released twice reads
  // as 2, because a release only counts and the address stays valid as a key.
  auto it = freesByData.find(buffer.data);
  return it == freesByData.end() ? 0 : it->second;
}

void FakeEngine::reset() {
  // The list is the way to find the blocks, so they are freed before it is cleared. The contract
  // version, checksums, registered table, hook and operationCalls keep their values across a
  // reset.
  for (std::uint8_t* data : keptMemory()) std::free(data);
  keptMemory().clear();
  freesByData.clear();
  freeCalls = 0;
  emptyFrees = 0;
}

FakeEngine& fakeEngine() {
  static FakeEngine engine;
  return engine;
}

}  // namespace pandrel::engine::testing

using pandrel::engine::testing::fakeEngine;

namespace {

void operation(EngineCallStatus* status) {
  // Counted before the hook runs, so the hook already sees the current call in operationCalls.
  // Whatever it writes to the status, the export continues and returns its usual value.
  ++fakeEngine().operationCalls;
  if (fakeEngine().onOperation) fakeEngine().onOperation(status);
}

// The fake consumes argument buffers as the engine does.
void consume(EngineBuffer buffer) {
  // The free export does not look at its status, so a throwaway one is enough. Going through that
  // export puts arguments and results in one tally.
  EngineCallStatus ignored{0, {0, 0, nullptr}};
  engine_export_buffer_free(buffer, &ignored);
}

}  // namespace

extern "C" {

EngineBuffer engine_export_buffer_from_bytes(BorrowedBytes bytes, EngineCallStatus*) {
  return fakeEngine().makeBuffer({bytes.data, static_cast<std::size_t>(bytes.length)});
}

void engine_export_buffer_free(EngineBuffer buffer, EngineCallStatus*) {
  auto& fake = fakeEngine();
  ++fake.freeCalls;
  if (buffer.data == nullptr) {
    ++fake.emptyFrees;
    return;
  }
  // Indexing creates a missing entry, so the release of a buffer the fake did not make is counted
  // too, starting at 1.
  ++fake.freesByData[buffer.data];
}

uint32_t engine_export_contract_version(void) { return fakeEngine().contractVersion; }
// The checksums are read anew at each call, so a test can change a single entry to make one
// function disagree with the contract.
uint16_t engine_export_checksum_get_anonymous_metric_message_count_for_path(void) { return fakeEngine().checksums[0]; }
uint16_t engine_export_checksum_get_chat_db_size(void) { return fakeEngine().checksums[1]; }
uint16_t engine_export_checksum_get_effective_chat_db_path(void) { return fakeEngine().checksums[2]; }
uint16_t engine_export_checksum_get_lightweight_message_stats(void) { return fakeEngine().checksums[3]; }
uint16_t engine_export_checksum_get_total_conversations_for_path(void) { return fakeEngine().checksums[4]; }
uint16_t engine_export_checksum_get_unique_contact_count_for_path(void) { return fakeEngine().checksums[5]; }
uint16_t engine_export_checksum_harvest_onboarding_tunnel_deck(void) { return fakeEngine().checksums[6]; }
uint16_t engine_export_checksum_init_engine_logging(void) { return fakeEngine().checksums[7]; }
uint16_t engine_export_checksum_prepare_sync_bootstrap_bundle_with_progress(void) { return fakeEngine().checksums[8]; }
uint16_t engine_export_checksum_set_default_phone_region(void) { return fakeEngine().checksums[9]; }
uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_on_progress(void) {
  return fakeEngine().checksums[10];
}
uint16_t engine_export_checksum_method_syncbootstrapbuildprogressreporter_should_cancel(void) {
  return fakeEngine().checksums[11];
}

void engine_export_init_engine_logging(EngineCallStatus* status) { operation(status); }

void engine_export_set_default_phone_region(EngineBuffer region, EngineCallStatus* status) {
  // Released before the hook runs, so a scripted failure still finds the argument counted as
  // consumed.
  consume(region);
  operation(status);
}

EngineBuffer engine_export_get_effective_chat_db_path(EngineCallStatus* status) {
  operation(status);
  return EngineBuffer{0, 0, nullptr};
}

double engine_export_get_chat_db_size(EngineCallStatus* status) {
  operation(status);
  return 0.0;
}

EngineBuffer engine_export_get_total_conversations_for_path(EngineBuffer chat_db_path, EngineCallStatus* status) {
  consume(chat_db_path);
  operation(status);
  // The length is given explicitly because a view built from the literal alone would stop at the
  // zero byte and be empty, which makeBuffer() turns into a null buffer.
  return fakeEngine().makeBuffer(std::string_view("\0", 1));
}

EngineBuffer engine_export_get_unique_contact_count_for_path(EngineBuffer chat_db_path, EngineCallStatus* status) {
  // The shared body consumes the path and counts the operation once; consuming it here as well
  // would show two releases for one buffer.
  return engine_export_get_total_conversations_for_path(chat_db_path, status);
}

EngineBuffer engine_export_get_anonymous_metric_message_count_for_path(EngineBuffer chat_db_path,
                                                                       EngineCallStatus* status) {
  return engine_export_get_total_conversations_for_path(chat_db_path, status);
}

EngineBuffer engine_export_get_lightweight_message_stats(EngineBuffer chat_db_path, EngineBuffer addressbook_db_path,
                                                         EngineBuffer top_words_limit, EngineCallStatus* status) {
  // Each argument counts separately: with two filled buffers and one null, freeCalls rises by 3,
  // emptyFrees by 1, and two addresses in freesByData go up by one.
  consume(chat_db_path);
  consume(addressbook_db_path);
  consume(top_words_limit);
  operation(status);
  return EngineBuffer{0, 0, nullptr};
}

EngineBuffer engine_export_harvest_onboarding_tunnel_deck(EngineBuffer chat_db_path, EngineBuffer addressbook_db_path,
                                                          uint32_t, uint32_t, EngineCallStatus* status) {
  consume(chat_db_path);
  consume(addressbook_db_path);
  operation(status);
  return fakeEngine().makeBuffer(std::string_view("\0\0\0\0", 4));
}

EngineBuffer engine_export_prepare_sync_bootstrap_bundle_with_progress(
    EngineBuffer chat_db_path, EngineBuffer addressbook_db_path, EngineBuffer user_id, EngineBuffer device_id,
    EngineBuffer sync_key, EngineBuffer batch_id, int64_t, EngineBuffer output_directory_path, uint64_t progress_reporter,
    EngineCallStatus* status) {
  for (EngineBuffer b : {chat_db_path, addressbook_db_path, user_id, device_id, sync_key, batch_id,
                         output_directory_path}) {
    consume(b);
  }
  operation(status);
  // The reporter handle is released after the hook, so the hook can still call the reporter
  // through the table. With no table registered the handle is left as it is.
  if (fakeEngine().registeredTable != nullptr) fakeEngine().registeredTable->free(progress_reporter);
  return EngineBuffer{0, 0, nullptr};
}

void engine_export_init_callback_vtable_syncbootstrapbuildprogressreporter(
    const SyncBootstrapBuildProgressReporterVTable* vtable) {
  // Only the pointer is kept, so the table must outlive the later calls that use it. A second
  // registration replaces the first and raises the count.
  fakeEngine().registeredTable = vtable;
  ++fakeEngine().tableRegistrations;
}

}  // extern "C"
