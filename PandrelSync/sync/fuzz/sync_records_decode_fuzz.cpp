// Feeds arbitrary bytes to every decoder of the sync records. The first byte picks the record, the
// rest is the JSON text. Every input must end in a record or a JSONDecodingError (anything else
// escapes and stops the fuzzer); a record that can be written must read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_coding.h"
#include "sync/catch_up_records.h"
#include "sync/event_records.h"
#include "sync/snapshot_upload_records.h"
#include "sync/sync_record_bodies.h"
#include "sync/sync_record_envelopes.h"

namespace {

using namespace pandrel::sync;
using pandrel::coding::decodeJSON;
using pandrel::coding::encodeJSON;

template <typename T>
void decodeOnly(std::string_view text) {
  (void)decodeJSON<T>(text);
}

template <typename T>
void decodeAndRewrite(std::string_view text) {
  const auto decoded = decodeJSON<T>(text);
  if (decoded.isFailure()) return;
  const std::string written = encodeJSON(decoded.value());
  const auto again = decodeJSON<T>(written);
  if (again.isFailure() || encodeJSON(again.value()) != written) std::abort();
}

using Decoder = void (*)(std::string_view);

constexpr Decoder kDecoders[] = {
    decodeAndRewrite<SyncV5SnapshotStartRequest>,
    decodeOnly<SyncV5SnapshotStartResponse>,
    decodeAndRewrite<SyncV5SnapshotPresignPart>,
    decodeAndRewrite<SyncV5SnapshotPresignPartsRequest>,
    decodeOnly<SyncV5SnapshotPresignedPart>,
    decodeOnly<SyncV5SnapshotPresignPartsResponse>,
    decodeAndRewrite<SyncV5SnapshotFinalizePart>,
    decodeAndRewrite<SyncV5SnapshotFinalizeRequest>,
    decodeOnly<SyncV5SnapshotFinalizeResponse>,
    decodeOnly<SyncV5SnapshotPart>,
    decodeOnly<SyncV5SnapshotManifest>,
    decodeOnly<SyncV5CurrentResponse>,
    decodeAndRewrite<SyncV5AckRequest>,
    decodeOnly<SyncV5StatusResponse>,
    decodeOnly<SyncV5StreamHint>,
    decodeAndRewrite<SyncV5PushTokenRegisterRequest>,
    decodeOnly<SyncV5EventEnvelope>,
    decodeAndRewrite<SyncV5EventPublishItem>,
    decodeAndRewrite<SyncV5EventPublishRequest>,
    decodeOnly<SyncV5EventPublishResponse>,
    decodeAndRewrite<SyncContactRecordBody>,
    decodeAndRewrite<SyncCallRecordBody>,
    decodeAndRewrite<SyncConversationRecordBody>,
    decodeAndRewrite<SyncMessageRecordBody>,
    decodeAndRewrite<SyncAssetRefRecordBody>,
    decodeAndRewrite<SyncMessageDeleteRecordBody>,
    decodeAndRewrite<SyncConversationDeleteRecordBody>,
    decodeAndRewrite<SyncContactDeleteRecordBody>,
    decodeAndRewrite<SyncCallDeleteRecordBody>,
    decodeAndRewrite<SyncAssetDeleteRecordBody>,
    decodeAndRewrite<SyncPageContactRecordBody>,
    decodeAndRewrite<SyncDeltaBundle>,
    decodeOnly<SyncBootstrapPage>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % std::size(kDecoders)](text);
  return 0;
}
