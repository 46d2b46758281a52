// DeviceRevocation and AppUpdateRequired on their own: the revoked-device check over reply bodies,
// one handler run at a time, and the update-required notification.

#include "core/device_revocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "common/v1/common.pandrel.h"
#include "runtime/notification_center.h"

namespace pandrel::core {
namespace {

// Inserts `details` as raw JSON, so a case can pass several entries joined by commas or entries of
// a wrong shape.
std::string body(const std::string& details) { return R"({"code":"permission_denied","details":[)" + details + "]}"; }
// Nothing is escaped here: `type` and `value` must not contain quotes or backslashes.
std::string detail(const std::string& type, const std::string& value) {
  return R"({"type":")" + type + R"(","value":")" + value + R"("})";
}
constexpr const char* kInfo = "pandrel.common.v1.ErrorInfo";

// The check fills a value up to a multiple of four with "=" before decoding. "CAo" becomes "CAo="
// and gives 08 0A, while "CAo==" has five characters, grows to eight and is refused for its excess
// padding. "/w" becomes "/w==", the single byte FF, which is an unfinished varint and so no
// ErrorInfo.
TEST(DeviceRevocationReply, WhichBodiesNameTheRevokedDevice) {
  // 08 0A is ErrorInfo{reason: 10}; 08 09 reason 9; "CAoSA2J5ZQ" adds detail "bye".
  struct Case {
    const char* name;
    std::string body;
    bool revoked;
  };
  // Depth counts the outer object too: 63 brackets make 64 levels, which are still read, and 99
  // make 100, which are refused. The two "spoils the body" cases put the bad entry once before and
  // once after a matching one, because the shape of all details is read before any is compared.
  const Case cases[] = {
      {"unpadded value", body(detail(kInfo, "CAo")), true},
      {"padded value", body(detail(kInfo, "CAo=")), true},
      {"with a detail text", body(detail(kInfo, "CAoSA2J5ZQ")), true},
      {"reason 9", body(detail(kInfo, "CAk")), false},
      {"second detail has reason 10", body(detail(kInfo, "CAk") + "," + detail(kInfo, "CAo")), true},
      {"type with a prefix", body(detail(std::string("type.googleapis.com/") + kInfo, "CAo")), false},
      {"other type", body(detail("pandrel.common.v1.Other", "CAo")), false},
      {"not JSON", "<html>Forbidden</html>", false},
      {"empty", "", false},
      {"JSON array", "[]", false},
      {"no details", R"({"code":"permission_denied"})", false},
      {"null details", R"({"details":null})", false},
      {"empty details", R"({"details":[]})", false},
      {"details not a list", R"({"details":{"type":"x"}})", false},
      {"detail not an object", R"({"details":["CAo"]})", false},
      {"a type of the wrong kind spoils the body", body(R"({"type":7,"value":"CAo"},)" + detail(kInfo, "CAo")), false},
      {"a value of the wrong kind spoils the body", body(detail(kInfo, "CAo") + R"(,{"type":"x","value":1})"), false},
      {"null value is passed over", body(R"({"type":")" + std::string(kInfo) + R"(","value":null},)" + detail(kInfo, "CAo")),
       true},
      {"value not base64", body(detail(kInfo, "C*o")), false},
      {"URL-safe alphabet", body(detail(kInfo, "-_8")), false},
      {"value one past padding", body(detail(kInfo, "CAo==")), false},
      {"bytes that are no ErrorInfo", body(detail(kInfo, "/w")), false},
      {"trailing garbage after the document", body(detail(kInfo, "CAo")) + "x", false},
      {"nested 64 deep beside the details",
       R"({"extra":)" + std::string(63, '[') + std::string(63, ']') + R"(,"details":[)" + detail(kInfo, "CAo") + "]}",
       true},
      {"nested 100 deep beside the details",
       R"({"extra":)" + std::string(99, '[') + std::string(99, ']') + R"(,"details":[)" + detail(kInfo, "CAo") + "]}",
       false},
      {"longer than an error document",
       R"({"extra":")" + std::string(20000, 'x') + R"(","details":[)" + detail(kInfo, "CAo") + "]}", false},
  };
  // The case name is printed on failure, as the line number is the same for every case.
  for (const Case& c : cases) EXPECT_EQ(DeviceRevocation::isRevocationReply(c.body), c.revoked) << c.name;
}

// Both inputs are 8 MiB, one bare and one inside "details". The size check comes before the
// parser, so neither the nesting nor the length costs anything; five seconds is a loose upper
// bound.
TEST(DeviceRevocationReply, MegabytesOfNestingAreRefusedAtOnce) {
  const std::string nested(8 * 1024 * 1024, '[');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DeviceRevocation::isRevocationReply(nested));
  EXPECT_FALSE(DeviceRevocation::isRevocationReply(R"({"details":)" + nested));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

class DeviceRevocationTest : public ::testing::Test {
 protected:
  // Runs use the fixture's members from another thread. Removing the handler first stops new runs
  // from starting, and waiting then lets the last one finish before those members are destroyed.
  void TearDown() override {
    revocation_.setHandler({});
    revocation_.latestRun().wait();
  }

  // A handler that counts its runs and, while `held`, waits for release().
  void installCountingHandler(bool held) {
    // A new promise for each held handler, because a promise can be fulfilled only once.
    if (held) gate_ = std::make_shared<std::promise<void>>();
    // The handler keeps its own share, so installing another one later does not change the gate an
    // earlier run waits on. Without `held` the gate may be null and is not touched.
    auto gate = gate_;
    revocation_.setHandler([this, gate, held] {
      runs_++;
      // get_future() works once per promise, so one held handler serves a single run.
      if (held) gate->get_future().wait();
    });
  }
  // Needs a preceding installCountingHandler(true), and may be called once for it.
  void release() { gate_->set_value(); }

  DeviceRevocation revocation_;
  std::atomic<int> runs_{0};
  std::shared_ptr<std::promise<void>> gate_;
};

TEST_F(DeviceRevocationTest, OneRunAtATimeAndAgainAfterItEnds) {
  // The held handler keeps the run open, so the signals that follow are sure to arrive while it is
  // in progress.
  installCountingHandler(true);
  const std::string revoked = body(detail(kInfo, "CAo"));
  revocation_.observe(403, revoked);
  const auto first = revocation_.latestRun();
  ASSERT_TRUE(first.valid());
  EXPECT_TRUE(revocation_.isHandling());
  revocation_.observe(403, revoked);
  revocation_.observeErasedCredentials();
  EXPECT_FALSE(revocation_.runHandlerOnce().valid()) << "dropped while a run is in progress";
  release();
  // The flag is cleared on the task itself, after the handler returns, so once this wait ends
  // isHandling() is reliably false.
  first.wait();
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(revocation_.isHandling());

  // The dropped signals left nothing behind: only a new one starts the second run, which takes the
  // count from 1 to 2.
  installCountingHandler(false);
  revocation_.observe(403, revoked);
  revocation_.latestRun().wait();
  EXPECT_EQ(runs_, 2);
}

TEST_F(DeviceRevocationTest, OnlyA403WithTheRevokedReasonCounts) {
  installCountingHandler(false);
  // Each call misses one condition: the status, the body, then the reason (9, not 10). A run would
  // be recorded before observe() returns, so an invalid latestRun() proves at once that none
  // started.
  revocation_.observe(401, body(detail(kInfo, "CAo")));
  revocation_.observe(403, std::nullopt);
  revocation_.observe(403, body(detail(kInfo, "CAk")));
  EXPECT_FALSE(revocation_.latestRun().valid());

  rpc::ConnectError notRevoked;
  // Details of a ConnectError hold the raw message bytes, not base64 as in a reply body.
  notRevoked.details.push_back({kInfo, std::string("\x08\x09", 2)});
  revocation_.observe(notRevoked);
  EXPECT_FALSE(revocation_.latestRun().valid());

  rpc::ConnectError revoked;
  // The right reason under another type is passed over, and the search goes on to the next detail.
  revoked.details.push_back({"pandrel.common.v1.Other", std::string("\x08\x0a", 2)});
  revoked.details.push_back({kInfo, std::string("\x08\x0a", 2)});
  revocation_.observe(revoked);
  revocation_.latestRun().wait();
  EXPECT_EQ(runs_, 1);
}

TEST_F(DeviceRevocationTest, WithoutAHandlerASignalIsDroppedAndNotReplayed) {
  EXPECT_FALSE(revocation_.runHandlerOnce().valid());
  revocation_.observe(403, body(detail(kInfo, "CAo")));
  revocation_.observeErasedCredentials();
  // Installing a handler after the signals must not start a run for them.
  installCountingHandler(false);
  EXPECT_FALSE(revocation_.latestRun().valid());
  EXPECT_EQ(runs_, 0);
}

TEST_F(DeviceRevocationTest, AHandlerMayCallBackIn) {
  // The inner call arrives while the run is marked as in progress and the lock is free. It returns
  // before latestRun_ is assigned, so the wait below still refers to the outer run.
  revocation_.setHandler([this] {
    runs_++;
    revocation_.observeErasedCredentials();  // nested: dropped, no deadlock
  });
  revocation_.observeErasedCredentials();
  revocation_.latestRun().wait();
  EXPECT_EQ(runs_, 1);
}

TEST(AppUpdateRequired, PostsForExactly426) {
  EXPECT_EQ(AppUpdateRequired::notification(), "PandrelAppUpdateRequired");
  // Declared before the subscription, whose callback refers to it, and so destroyed after it.
  std::atomic<int> posted{0};
  auto subscription = runtime::NotificationCenter::defaultCenter().addObserver(
      AppUpdateRequired::notification(), [&](const runtime::Notification&) { posted++; });
  // The neighbours 425 and 427 show that the test is for equality, not for a range.
  for (int status : {425, 427, 200, 403}) AppUpdateRequired::observe(status);
  EXPECT_EQ(posted, 0);
  AppUpdateRequired::observe(426);
  // Read straight after the call, so the notification has to reach its observer before observe()
  // returns.
  EXPECT_EQ(posted, 1);
}

}  // namespace
}  // namespace pandrel::core
