// Part uploads by PUT to the stand-in's pre-signed storage URLs over real sockets, in virtual
// time: the checks made before sending, the three attempts with their waits and log lines,
// storage's error bodies, a connection dropped while the body is sent, cancellation during a
// wait, and the reading of error bodies on their own.
#include <gtest/gtest.h>

#include <thread>

#include "core/url.h"
#include "sync/sync_upload_transport_test_support.h"

namespace pandrel::syncrun {
namespace {

using devserver::Fault;
using PartFile = SyncUploadTransport::PartFile;

class PartUploadTest : public testing::UploadTransportFixture {
 protected:
  // A started snapshot with `part` pre-signed for it by the stand-in.
  sync::SyncV5SnapshotPresignedPart presign(const PartFile& part) {
    const std::string snapshotId = startSnapshot({part});
    auto presigned = transport().presignParts(snapshotId, {presignPart(part)}, "s3_sha256_v1", accessToken());
    return presigned.at(part.partNumber);
  }

  static std::string pathOf(const sync::SyncV5SnapshotPresignedPart& presigned) {
    return core::URL::parse(presigned.uploadURL())->path();
  }
  static std::string keyOf(const sync::SyncV5SnapshotPresignedPart& presigned) {
    return pathOf(presigned).substr(devserver::kStoragePrefix.size());
  }

  void addFault(Fault::Kind kind, const std::string& path, int count, int status = 500, std::string body = {},
                std::string contentType = "text/plain") {
    Fault fault;
    fault.kind = kind;
    fault.path = path;
    fault.remaining = count;
    fault.status = status;
    fault.statusGiven = true;
    fault.body = std::move(body);
    fault.contentType = std::move(contentType);
    server_->faults().add(std::move(fault));
  }

  // The error the upload ended with, or none when it succeeded.
  std::optional<UploadError> upload(const PartFile& part, const sync::SyncV5SnapshotPresignedPart& presigned) {
    return advancing([&]() -> std::optional<UploadError> {
      try {
        transport().uploadPart(part, presigned);
      } catch (const UploadError& error) {
        return error;
      }
      return std::nullopt;
    });
  }

  std::vector<std::string> lines(std::string_view event) const { return log_.linesStartingWith("sync-upload", event); }
};

TEST_F(PartUploadTest, FailedChecksSendNothing) {
  const PartFile part = stagePart(5, 1024);
  const auto presigned = presign(part);
  const auto url = presigned.uploadURL();
  PartFile shortFile = stagePart(6, 1000);
  shortFile.sizeBytes = 1024;
  shortFile.partNumber = 5;
  PartFile folder{folder_.path(), 1024, 5};

  struct Case {
    const char* name;
    PartFile part;
    sync::SyncV5SnapshotPresignedPart presigned;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", {folder_.path() / "absent.bin", 1024, 5}, presigned, "Missing staged payload for part 5"},
      {"other part", part, {4, url, presigned.uploadHeaders()}, "Presigned part 4 does not match staged part 5"},
      {"short file", shortFile, presigned, "Staged payload size mismatch for part 5: expected 1024, found 1000"},
      {"a folder", folder, presigned, "Staged payload size mismatch for part 5: expected 1024, found -1"},
      {"unsupported signed header", part, {5, url, sync::SyncV5UploadHeaders{{"x-amz-meta-owner", "ada"}}},
       "Unsupported signed upload header x-amz-meta-owner"},
      {"wrong signed length", part, {5, url, sync::SyncV5UploadHeaders{{"Content-Length", "1000"}}},
       "Signed upload length 1000 does not match staged length 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload(c.part, c.presigned), UploadError::httpError(-1, c.error));
  }
  EXPECT_EQ(requestCount(pathOf(presigned)), 0u);
  EXPECT_TRUE(lines("sync_part_upload_started").empty());
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PartUploadTest, TwoUnavailableAnswersThenTheStoredPart) {
  const PartFile part = stagePart(1, 200 * 1024);
  const auto presigned = presign(part);
  addFault(Fault::Kind::status, pathOf(presigned), 2, 503, "Slow down");

  EXPECT_EQ(upload(part, presigned), std::nullopt);

  EXPECT_EQ(lines("sync_part_upload_started"),
            (std::vector<std::string>{
                "debug sync_part_upload_started upload_kind=bootstrap part=1 bytes=204800 attempt=1",
                "debug sync_part_upload_started upload_kind=bootstrap part=1 bytes=204800 attempt=2",
                "debug sync_part_upload_started upload_kind=bootstrap part=1 bytes=204800 attempt=3"}));
  EXPECT_EQ(lines("sync_part_upload_retry"),
            (std::vector<std::string>{
                "error sync_part_upload_retry upload_kind=bootstrap part=1 attempt=1 error=<private>",
                "error sync_part_upload_retry upload_kind=bootstrap part=1 attempt=2 error=<private>"}));
  // Virtual time stands still during the transfer: 0 ms, so the throughput is the size itself.
  EXPECT_EQ(lines("sync_part_upload_completed"),
            std::vector<std::string>{"debug sync_part_upload_completed upload_kind=bootstrap part=1 status_code=200 "
                                     "bytes=204800 elapsed_ms=0 bytes_per_second=204800"});
  EXPECT_EQ(waits_, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(server_->storage().contents(keyOf(presigned)), fileContents(part.fileURL));

  // The PUT carries the signed headers and no credentials, and does not wait for a 100-continue.
  const auto puts = devserver::requestsTo(*server_, pathOf(presigned));
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.method, "PUT");
    EXPECT_FALSE(put.headers.count("authorization"));
    EXPECT_FALSE(put.headers.count("expect"));
    EXPECT_EQ(put.headers.at("content-type"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(put.headers.at("content-length"), std::vector<std::string>{"204800"});
  }
}

TEST_F(PartUploadTest, StorageErrorAnswersAreRetriedAndReadForTheUser) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string message;
    std::string description;
  };
  const Case cases[] = {
      {"expired link in XML", 403,
       "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>",
       "application/xml", "Request has expired (AccessDenied)", "Request has expired (AccessDenied)"},
      {"JSON with an empty message", 400, R"({"message":"","error":"part too large"})", "application/json",
       "part too large", "part too large"},
      {"empty 500", 500, "", "text/plain", "Part upload failed", "Part upload failed"},
      {"lines of text", 502, "Bad gateway\n  upstream\tclosed\n", "text/plain", "Bad gateway upstream closed",
       "Bad gateway upstream closed"},
      {"gone", 410, "gone", "text/plain", "gone", "A sync upload link expired. Try again to create fresh upload links."},
      {"unauthorised storage", 401, "", "text/plain", "Part upload failed", "Part upload failed"},
  };
  std::int64_t number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PartFile part = stagePart(number++, 4096);
    const auto presigned = presign(part);
    addFault(Fault::Kind::status, pathOf(presigned), 3, c.status, c.body, c.contentType);

    const auto error = upload(part, presigned);

    ASSERT_TRUE(error);
    // A storage answer, whatever its status: never a sign-in failure.
    EXPECT_EQ(error->kind(), UploadError::Kind::httpError);
    EXPECT_EQ(error->status(), c.status);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_TRUE(error->isStorageAnswer());
    EXPECT_EQ(error->storageOrigin(), server_->baseURL());
    EXPECT_EQ(error->errorDescription(), c.description);
    EXPECT_EQ(requestCount(pathOf(presigned)), 3u);
  }
}

TEST_F(PartUploadTest, AnExpiredLinkIsAnsweredGoneByTheStorage) {
  const PartFile part = stagePart(1, 4096);
  const auto presigned = presign(part);
  server_->clock().advance(std::chrono::hours(24 * 30));

  const auto error = upload(part, presigned);

  ASSERT_TRUE(error);
  EXPECT_EQ(error->status(), 410);
  EXPECT_EQ(error->message(), "Request has expired (AccessDenied)");
  EXPECT_FALSE(server_->storage().find(keyOf(presigned)));
}

TEST_F(PartUploadTest, AConnectionDroppedWhileSendingIsRetriedAndTheStoredBytesAreTheFile) {
  const PartFile part = stagePart(2, 3 * 1024 * 1024);
  const auto presigned = presign(part);
  Fault drop;
  drop.kind = Fault::Kind::dropRequestBody;
  drop.path = pathOf(presigned);
  drop.remaining = 1;
  drop.afterBytes = 64 * 1024;
  server_->faults().add(drop);

  EXPECT_EQ(upload(part, presigned), std::nullopt);

  EXPECT_EQ(server_->storage().putCount(keyOf(presigned)), 2u);
  EXPECT_EQ(lines("sync_part_upload_retry").size(), 1u);
  EXPECT_EQ(server_->storage().contents(keyOf(presigned)), fileContents(part.fileURL));
  const auto stored = server_->storage().find(keyOf(presigned));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sha256Hex, LowercaseHex::sha256(fileContents(part.fileURL)));
}

TEST_F(PartUploadTest, AnUnparsableURLEndsTheUploadBeforeAnyAttempt) {
  const PartFile part = stagePart(3, 64);
  const sync::SyncV5SnapshotPresignedPart presigned(3, "http://[::1", std::nullopt);

  EXPECT_EQ(upload(part, presigned), UploadError::httpError(-1, "Invalid presigned URL for part 3"));
  EXPECT_TRUE(lines("sync_part_upload_started").empty());
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PartUploadTest, URLsThatAreNoStorageOverHTTPAreRefusedBeforeAnyByteMoves) {
  // A file the user may write, which a file:// URL would have the PUT overwrite.
  const std::filesystem::path target = folder_.path() / "notes.txt";
  std::ofstream(target) << "the user's own words\n";
  const PartFile part = stagePart(7, 4096);
  const std::string port = std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string url;
    std::string baseURL;
    std::string error;
  };
  const Case cases[] = {
      {"file with a host", "file://localhost" + target.string(), server_->baseURL(), "Unsupported presigned URL for part 7"},
      {"file without a host", "file://" + target.string(), server_->baseURL(), "Invalid presigned URL for part 7"},
      {"ftp", "ftp://127.0.0.1:" + port + "/_storage/x/part-7", server_->baseURL(), "Unsupported presigned URL for part 7"},
      {"scp", "scp://127.0.0.1" + target.string(), server_->baseURL(), "Unsupported presigned URL for part 7"},
      {"plain http from a remote service", server_->baseURL() + "/_storage/x/part-7", "https://api.pandrel.example",
       "Unsupported presigned URL for part 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncUploadTransport made = transport();
    made.baseURL = c.baseURL;
    const std::optional<UploadError> error = advancing([&]() -> std::optional<UploadError> {
      try {
        made.uploadPart(part, sync::SyncV5SnapshotPresignedPart(7, c.url, std::nullopt));
      } catch (const UploadError& refused) {
        return refused;
      }
      return std::nullopt;
    });
    EXPECT_EQ(error, UploadError::httpError(-1, c.error));
    EXPECT_EQ(fileContents(target), "the user's own words\n");
  }
  EXPECT_EQ(requestCount("/_storage/x/part-7"), 0u);
  EXPECT_TRUE(lines("sync_part_upload_started").empty());

  // https anywhere, and plain http while the service itself is on this machine, pass the check.
  EXPECT_NO_THROW(SyncUploadTransport::checkPresignedURL("https://storage.pandrel.example/p", "https://api.pandrel.example", 1));
  EXPECT_NO_THROW(SyncUploadTransport::checkPresignedURL("HTTP://127.0.0.1:9/p", "http://localhost:8", 1));
  EXPECT_THROW(SyncUploadTransport::checkPresignedURL("http://127.0.0.1:9/p", "http://127.0.0.1.example", 1), UploadError);
}

TEST_F(PartUploadTest, ACancelDuringAWaitEndsTheUploadAtOnce) {
  const PartFile part = stagePart(4, 4096);
  const auto presigned = presign(part);
  addFault(Fault::Kind::status, pathOf(presigned), 3, 503);
  std::stop_source stop;

  auto result = std::async(std::launch::async, [&] { transport().uploadPart(part, presigned, stop.get_token()); });
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  stop.request_stop();

  EXPECT_THROW(result.get(), runtime::CancellationError);
  EXPECT_EQ(requestCount(pathOf(presigned)), 1u);
  EXPECT_EQ(lines("sync_part_upload_started").size(), 1u);
}

TEST(ServerErrorMessageTest, ReadsJSONXMLAndTextAndNothingElse) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"JSON message", R"({"message":"too big","error":"other"})", "too big"},
      {"JSON detail", R"({"message":"","error":7,"detail":"see here"})", "see here"},
      {"JSON without a member", R"({"code":7})", R"({"code":7})"},
      {"JSON list", R"(["message"])", R"(["message"])"},
      {"XML message and code", "<Error><Code>NoSuchKey</Code><Message> gone </Message></Error>", "gone (NoSuchKey)"},
      {"XML code only", "<Error><Code>SlowDown</Code></Error>", "SlowDown"},
      {"XML with neither", "<Error>\n<Other>x</Other>\n</Error>", "<Error> <Other>x</Other> </Error>"},
      {"unterminated XML", "<Error><Message>cut sh", "<Error><Message>cut sh"},
      {"end tag first", "<Error></Message><Message>late", "<Error></Message><Message>late"},
      {"blank", " \n\t ", std::nullopt},
      {"invalid UTF-8", "bad \xc3\x28 bytes", std::nullopt},
      {"binary", std::string("\x00\x01\xfe\xff", 4), std::nullopt},
      {"Unicode spaces", "\xc2\xa0" "a\xe2\x80\xa8\xe2\x80\xa8" "b\xe3\x80\x80", "a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SyncUploadTransport::serverErrorMessage(c.body), c.message);
  }
  // Megabytes of HTML come back as one line.
  std::string html = "<html>\n";
  while (html.size() < 4 * 1024 * 1024) html += "<p>Service   unavailable</p>\n";
  const auto message = SyncUploadTransport::serverErrorMessage(html);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->find('\n'), std::string::npos);
  EXPECT_EQ(message->find("  "), std::string::npos);
  // Deeply nested JSON is read without trouble.
  EXPECT_TRUE(SyncUploadTransport::serverErrorMessage("{\"a\":" + std::string(100000, '[')));

  EXPECT_EQ(SyncUploadTransport::xmlElementText("Code", "<Code>  A  </Code>"), "A");
  EXPECT_EQ(SyncUploadTransport::xmlElementText("Code", "<Code>   </Code>"), std::nullopt);
  EXPECT_EQ(SyncUploadTransport::xmlElementText("Code", "<code>A</code>"), std::nullopt);
  EXPECT_EQ(SyncUploadTransport::xmlElementText("Code", "</Code><Code>A"), std::nullopt);
}

}  // namespace
}  // namespace pandrel::syncrun
