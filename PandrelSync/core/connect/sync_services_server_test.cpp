// The generated snapshot and key service clients over the Connect client and libcurl, against a
// real HTTP server on 127.0.0.1: binary request bodies the server decodes, gzip answers, and an
// error carrying both an ErrorInfo and a Refusal detail.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/v1/common.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/connect/gzip.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/snapshot.pandrel.h"

namespace pandrel::connect {
namespace {

using rpc::Code;

// These paths are the keys of both replies_ and seen_. A client that posted elsewhere would meet
// no handler, and looking up its request would throw.
constexpr const char* kStart = "/pandrel.sync.v1.SnapshotService/StartSnapshotUpload";
constexpr const char* kPresign = "/pandrel.sync.v1.SnapshotService/PresignSnapshotParts";
constexpr const char* kFinalize = "/pandrel.sync.v1.SnapshotService/FinalizeSnapshotUpload";
constexpr const char* kPublish = "/pandrel.sync.v1.KeyService/PublishKey";
constexpr const char* kGet = "/pandrel.sync.v1.KeyService/GetKey";
constexpr const char* kAck = "/pandrel.sync.v1.KeyService/AckKey";

// A key with every byte value, so nothing on the way may treat the body as text.
std::string everyByte() {
  std::string key;
  // The counter is an int because an eight-bit one could never reach 256. The first byte is zero,
  // so code that treats the key as a C string would see it as empty.
  for (int i = 0; i < 256; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// What the server sends for one path. The defaults describe an uncompressed protobuf success, so
// an entry spells out only what differs.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/proto";
  bool gzip = false;
};

// The latest request on one path, with the body kept as raw bytes until a test parses it.
struct Seen {
  std::string body;
  std::string contentType;
  std::string authorization;
};

// Each test gets its own server. SetUp prepares the replies, registers a handler per path, binds a
// port and only then starts the listening thread; TearDown stops the server and joins that thread
// before the members are destroyed. Handlers run on the server's threads, so what they record is
// shared with the test under mutex_.
class SyncServicesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pandrel_Sync_V1_StartSnapshotUploadResponse started;
    started.set_snapshot_id("snap-1");
    started.add_uploaded_part_numbers(1);
    started.add_uploaded_part_numbers(3);
    started.set_upload_verification(sync::v1::UPLOAD_VERIFICATION_S3_SHA256_V1);
    // The message is kept beside its serialized bytes, so a test can compare what the client
    // decoded with what was encoded here.
    expectedStarted_ = started;
    replies_[kStart] = {200, started.SerializeAsString(), "application/proto", true};

    Pandrel_Sync_V1_PresignSnapshotPartsResponse presigned;
    presigned.set_snapshot_id("snap-1");
    auto* part = presigned.add_parts();
    part->set_part_number(2);
    // This address is only carried through as a string; the tests never open it.
    part->set_upload_url("http://127.0.0.1:9/objects/2");
    (*part->mutable_upload_headers())["x-amz-checksum-sha256"] = "c2hh";
    (*part->mutable_upload_headers())["content-length"] = "5000";
    expectedPresigned_ = presigned;
    replies_[kPresign] = {200, presigned.SerializeAsString(), "application/proto", true};

    // Status ACTIVE, then the reserved field 1 the service may still send.
    replies_[kFinalize] = {200, std::string("\x18\x02\x0a\x04snap", 8)};

    // A protobuf message with no fields set encodes to zero bytes, so an empty body is a complete,
    // successful answer.
    replies_[kPublish] = {200, ""};

    Pandrel_Sync_V1_GetKeyResponse key;
    key.set_key_id("key-1");
    key.set_wrapped_key(everyByte());
    key.mutable_created_at()->set_seconds(1765000000);
    expectedKey_ = key;
    replies_[kGet] = {200, key.SerializeAsString(), "application/proto", true};

    // ErrorInfo{reason: COMMON_NOT_FOUND (2)} = 08 02 and Refusal{reason: RUN_EXPIRED (4)} = 08 04,
    // base64 without padding as Connect writes them.
    replies_[kAck] = {400,
                      R"({"code":"failed_precondition","message":"onboarding run expired","details":[)"
                      R"({"type":"pandrel.common.v1.ErrorInfo","value":"CAI"},)"
                      R"({"type":"pandrel.sync.v1.Refusal","value":"CAQ"}]})",
                      "application/json"};

    for (const auto& [path, reply] : replies_) {
      // Path and reply are copied into the handler, so no server thread reads replies_ and only
      // seen_ needs the lock.
      server_.Post(path, [this, path = path, reply = reply](const httplib::Request& req, httplib::Response& res) {
        {
          // The request is recorded before the reply is filled in, so the entry is there once the
          // client has its answer. The block ends the lock before any compression starts.
          std::lock_guard lock(mutex_);
          seen_[path] = {req.body, req.get_header_value("Content-Type"), req.get_header_value("authorization")};
        }
        res.status = reply.status;
        if (reply.gzip) {
          // The header has to accompany the compressed body: it tells the client to inflate the
          // bytes before parsing them as a message.
          res.set_header("Content-Encoding", "gzip");
          res.set_content(gzipCompress(reply.body), reply.contentType);
        } else {
          res.set_content(reply.body, reply.contentType);
        }
      });
    }
    // Binding happens on the test's thread, so port_ is known to connect() before the server
    // thread starts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // A failed assertion returns from SetUp before the thread is created; TearDown recognises that
    // case by the thread not being joinable.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void TearDown() override {
    if (!thread_.joinable()) return;
    while (!server_.is_running()) std::this_thread::yield();
    // A stop issued before the listening loop has begun could be missed, and join() would then
    // wait forever; the loop above rules that out.
    server_.stop();
    thread_.join();
  }

  // `curlDecodes` chooses the layer that inflates gzip answers: libcurl when true, ConnectClient
  // when false. The base URL uses port_, so this works only after SetUp has bound it.
  std::shared_ptr<ConnectClient> connect(bool curlDecodes = true) {
    CurlHTTPClientOptions curl;
    curl.decodeContentEncoding = curlDecodes;
    ConnectClientOptions options;
    options.baseURL = "http://127.0.0.1:" + std::to_string(port_);
    return std::make_shared<ConnectClient>(std::make_shared<CurlHTTPClient>(curl), options);
  }

  // What the server received on `path`, decoded as M; checks the binary content type on the way.
  template <class M>
  M received(const std::string& path) {
    // `seen` refers into the map, so the lock is held until parsing is done. at() throws when no
    // request reached the path. The checks are EXPECT rather than ASSERT because ASSERT cannot be
    // used in a function that returns a value.
    std::lock_guard lock(mutex_);
    const Seen& seen = seen_.at(path);
    EXPECT_EQ(seen.contentType, "application/proto") << path;
    M message;
    EXPECT_TRUE(message.ParseFromString(seen.body)) << path;
    return message;
  }

  std::string authorization(const std::string& path) {
    std::lock_guard lock(mutex_);
    return seen_.at(path).authorization;
  }

  std::map<std::string, Reply> replies_;
  Pandrel_Sync_V1_StartSnapshotUploadResponse expectedStarted_;
  Pandrel_Sync_V1_PresignSnapshotPartsResponse expectedPresigned_;
  Pandrel_Sync_V1_GetKeyResponse expectedKey_;

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Keyed by path and guarded by mutex_. A second call to the same path replaces the first, so a
  // test must look at a request before repeating it.
  std::map<std::string, Seen> seen_;
};

TEST_F(SyncServicesServerTest, SnapshotUploadCallsTravelAsBinaryAndReadGzipAnswers) {
  // Both rounds talk to the same server, and the second overwrites the requests recorded in the
  // first, so each request is checked within its own round.
  for (bool curlDecodes : {true, false}) {
    SCOPED_TRACE(curlDecodes ? "libcurl decodes" : "the Connect client decodes");
    const Pandrel_Sync_V1_SnapshotServiceClient client(connect(curlDecodes));
    rpc::CallOptions options;
    options.headers = {{"authorization", {"Bearer t"}}, {"x-pandrel-sync-delivery", {"ordered-v1"}}};

    Pandrel_Sync_V1_StartSnapshotUploadRequest start;
    start.set_pair_id("pair-1");
    start.set_snapshot_kind(sync::v1::SNAPSHOT_KIND_FULL);
    // This is 2^64 - 1, the largest unsigned 64-bit value; passing it through a signed integer or
    // a double would not keep it intact.
    start.set_covers_through_seq(18446744073709551615ULL);
    start.set_total_bytes(12000);
    start.set_payload_sha256(std::string(64, 'a'));
    // Zero is set explicitly because the field tracks presence: it must still be written to the
    // wire, which has_preferred_part_size_bytes() confirms on the received copy.
    start.set_preferred_part_size_bytes(0);
    const auto started = client.startSnapshotUpload(start, options);
    ASSERT_TRUE(started.ok()) << started.error()->message.value_or("");
    EXPECT_EQ(*started.message(), expectedStarted_);
    if (!curlDecodes) {
      // libcurl drops the header when it inflates the body itself.
      EXPECT_EQ(started.headers.at("content-encoding"), std::vector<std::string>{"gzip"}) << "the answer came compressed";
    }
    const auto sentStart = received<Pandrel_Sync_V1_StartSnapshotUploadRequest>(kStart);
    EXPECT_EQ(sentStart, start);
    EXPECT_TRUE(sentStart.has_preferred_part_size_bytes());
    EXPECT_EQ(authorization(kStart), "Bearer t");

    Pandrel_Sync_V1_PresignSnapshotPartsRequest presign;
    presign.set_snapshot_id("snap-1");
    presign.add_part_numbers(2);
    auto* binding = presign.add_parts();
    binding->set_part_number(2);
    binding->set_size_bytes(5000);
    binding->set_sha256(std::string(64, 'b'));
    const auto presigned = client.presignSnapshotParts(presign, options);
    ASSERT_TRUE(presigned.ok()) << presigned.error()->message.value_or("");
    EXPECT_EQ(*presigned.message(), expectedPresigned_);
    EXPECT_EQ(received<Pandrel_Sync_V1_PresignSnapshotPartsRequest>(kPresign), presign);

    Pandrel_Sync_V1_FinalizeSnapshotUploadRequest finalize;
    finalize.set_snapshot_id("snap-1");
    finalize.set_upload_verification(sync::v1::UPLOAD_VERIFICATION_S3_SHA256_V1);
    for (unsigned number : {1U, 2U, 3U}) {
      auto* part = finalize.add_parts();
      part->set_part_number(number);
      // Sequences count from zero and part numbers from one, so parts 1, 2 and 3 carry sequences
      // 0, 1 and 2.
      part->set_sequence(number - 1);
      part->set_iv(std::string(12, '\0'));
      // Leaves the last 16 bytes, values 240 to 255, which are not valid UTF-8 and so would not
      // survive being handled as text.
      part->set_auth_tag(everyByte().substr(240));
      // Only part 2 gets an etag, and an empty one, to show that set but empty stays distinct from
      // not set.
      if (number == 2) part->set_etag("");
    }
    const auto finalized = client.finalizeSnapshotUpload(finalize, options);
    ASSERT_TRUE(finalized.ok()) << finalized.error()->message.value_or("");
    EXPECT_EQ(finalized.message()->status(), sync::v1::SNAPSHOT_STATUS_ACTIVE);
    // Comparing bytes also covers the reserved field, which has no accessor to check it by. It
    // works because the canned reply already has the order in which the message is written back.
    EXPECT_EQ(finalized.message()->SerializeAsString(), replies_[kFinalize].body)
        << "the reserved field is kept and written back after the status";
    const auto sentFinalize = received<Pandrel_Sync_V1_FinalizeSnapshotUploadRequest>(kFinalize);
    EXPECT_EQ(sentFinalize, finalize);
    // Indexes count from zero: parts(1) is part number 2, the one with the empty etag.
    EXPECT_TRUE(sentFinalize.parts(1).has_etag());
    EXPECT_FALSE(sentFinalize.parts(0).has_etag());
  }
}

TEST_F(SyncServicesServerTest, KeyCallsCarryBinaryKeysAndDecodeARefusal) {
  const Pandrel_Sync_V1_KeyServiceClient client(connect());
  rpc::CallOptions options;
  options.headers = {{"authorization", {"Bearer k"}}};

  Pandrel_Sync_V1_PublishKeyRequest publish;
  publish.set_target_device_id("phone-1");
  publish.set_wrapped_key(everyByte());
  const auto published = client.publishKey(publish, options);
  ASSERT_TRUE(published.ok()) << published.error()->message.value_or("");
  EXPECT_EQ(*published.message(), Pandrel_Sync_V1_PublishKeyResponse());
  EXPECT_EQ(received<Pandrel_Sync_V1_PublishKeyRequest>(kPublish).wrapped_key(), everyByte());
  EXPECT_EQ(authorization(kPublish), "Bearer k");

  const auto fetched = client.getKey(Pandrel_Sync_V1_GetKeyRequest(), options);
  ASSERT_TRUE(fetched.ok()) << fetched.error()->message.value_or("");
  EXPECT_EQ(*fetched.message(), expectedKey_);
  EXPECT_TRUE(fetched.message()->has_created_at());
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_.at(kGet).body, "") << "an empty request is an empty body";
  }

  Pandrel_Sync_V1_AckKeyRequest ack;
  ack.set_key_id("key-1");
  const auto refused = client.ackKey(ack, options);
  // A refused call still reached the server, so its request can be checked like that of a
  // successful one.
  EXPECT_EQ(received<Pandrel_Sync_V1_AckKeyRequest>(kAck), ack);
  // Several Connect codes share HTTP status 400, so the exact one has to come from the "code"
  // member of the JSON body.
  EXPECT_EQ(refused.code, Code::failedPrecondition);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "onboarding run expired");
  ASSERT_EQ(refused.error()->details.size(), 2U);
  // Both details hold a single enum in field 1, so either payload would parse as either message.
  // Getting exactly one result per type shows that the type name does the selecting.
  const auto infos = refused.error()->unpackedDetails<Pandrel_Common_V1_ErrorInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_COMMON_NOT_FOUND);
  const auto refusals = refused.error()->unpackedDetails<Pandrel_Sync_V1_Refusal>();
  ASSERT_EQ(refusals.size(), 1U);
  EXPECT_EQ(refusals[0].reason(), sync::v1::REFUSAL_REASON_RUN_EXPIRED);
  // Details keep the order of the JSON array, which puts the Refusal second.
  EXPECT_EQ(refused.error()->details[1].type, schema::protoMessageName<Pandrel_Sync_V1_Refusal>());
}

}  // namespace
}  // namespace pandrel::connect
