/*
 * Folds each record field by field into the one running state of a RecordHasher, with the field's
 * type picking the overload, down to nested records and sequences. Position matters, since each
 * step mixes into the result of the last. Strings go through std::hash, whose results may differ
 * between library implementations, so a hash is for use in memory and not for storing.
 */
#include "engine/records.h"

namespace pandrel::engine {

void RecordHasher::feed(const WordFrequency& v) {
  feed(v.word);
  feed(v.count);
}

void RecordHasher::feed(const YearMessageCount& v) {
  feed(v.year);
  feed(v.messageCount);
}

void RecordHasher::feed(const LightweightMessageStats& v) {
  feed(v.success);
  feed(v.totalSentMessages);
  feed(v.topContactHandle);
  feed(v.topContactDisplayName);
  feed(v.topContactMessageCount);
  // Hashed as a count and then byte by byte, so the cost grows with the size of the array.
  feed(v.topContactAvatarData);
  feed(v.scannedMessages);
  feed(v.uniqueWords);
  feed(v.topWords);
  feed(v.firstMessageAtMs);
  feed(v.uniqueContactCount);
  feed(v.messagesPerYear);
  feed(v.sentCountMs);
  feed(v.topContactMs);
  feed(v.wordsMs);
  feed(v.totalMs);
  feed(v.errorMessage);
}

void RecordHasher::feed(const OnboardingTunnelDeckMessage& v) {
  feed(v.id);
  feed(v.text);
  feed(v.isOutgoing);
  feed(v.senderDisplayName);
  feed(v.senderKey);
}

void RecordHasher::feed(const UploadSummary& v) {
  feed(v.success);
  feed(v.statusCode);
  feed(v.conversationsSent);
  feed(v.messagesSent);
  feed(v.callsSent);
  feed(v.payloadBytes);
  feed(v.addressbookMs);
  feed(v.conversationsMs);
  feed(v.messagesMs);
  feed(v.serializationMs);
  feed(v.uploadMs);
  feed(v.totalMs);
  feed(v.errorMessage);
}

void RecordHasher::feed(const PreparedSyncBootstrapBundlePart& v) {
  feed(v.partNumber);
  feed(v.sequence);
  feed(v.chunkId);
  feed(v.iv);
  feed(v.authTag);
  feed(v.compressedSize);
  feed(v.originalSize);
  feed(v.sizeBytes);
  feed(v.sha256);
  feed(v.filePath);
}

void RecordHasher::feed(const PreparedSyncBootstrapBundle& v) {
  feed(v.batchId);
  feed(v.stagingDirectoryPath);
  feed(v.payloadSha256);
  feed(v.previewJson);
  // The nested summary feeds its fields into the same state, with no separate hash of its own.
  feed(v.uploadSummary);
  feed(v.syncedAt);
  feed(v.recordCount);
  feed(v.snapshotRecordCount);
  feed(v.rawPayloadBytes);
  feed(v.uploadPayloadBytes);
  feed(v.bundleBuildMs);
  feed(v.parts);
}

void RecordHasher::feed(const SyncBootstrapBuildProgress& v) {
  feed(v.phase);
  feed(v.completed);
  feed(v.total);
  feed(v.recordCount);
  feed(v.byteCount);
}

}  // namespace pandrel::engine
