// The sign-out end to end: runs of sign_out_test_child in a private Secret Service, against the
// stand-in service on 127.0.0.1, with the standard clean-up and a sync run that the service holds.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devserver_test_support.h"
#include "testing/secret_service/secret_service_session.h"

namespace pandrel::app {
namespace {

using testing::SecretServiceSession;

constexpr const char* kChild = PANDREL_SIGN_OUT_TEST_CHILD;
// The child program has its own copies of this path and the next. The two sides must agree, or the
// delay below would match no call.
constexpr const char* kHeldPath = "/pandrel.sync.v1.CatchUpService/GetStatus";
constexpr const char* kSignOutPath = "/pandrel.auth.v1.AuthService/SignOut";

// "name=value" lines: every value of a name, in order.
using Values = std::map<std::string, std::vector<std::string>>;

class SignOutEndToEndTest : public ::testing::Test {
 protected:
  // Each test gets a new session and service, so no keychain item carries over between tests. Runs
  // of the child within one test share them, which lets a later "read" see what the sign-out left.
  void SetUp() override {
    session_ = std::make_unique<SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
    server_ = devserver::startDevServer(folder_.path());
  }
  void TearDown() override {
    server_->faults().clear();
    server_->stop();
  }

  // The program's path goes in front, so args[1] in the messages is the child's mode. The limit of
  // 90 seconds is shorter than the 120 second hold of the first test: a sign-out that waited for
  // the held call to end by itself would show up as a time-out.
  Values child(std::vector<std::string> args) {
    args.insert(args.begin(), kChild);
    const auto result = session_->run(
        args, {"PANDREL_LOG=debug", "PANDREL_SERVER_URL=" + server_->baseURL(), "TMPDIR=" + (session_->folder() / "tmp").string()},
        std::chrono::seconds(90));
    EXPECT_FALSE(result.timedOut) << args[1];
    EXPECT_EQ(result.exitCode, 0) << args[1] << ":\n" << result.output;
    Values values;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      // Keeps a line only if no space comes before its first "=". "log=auth logout_started
      // remote_revoke=true" is kept under "log" with the rest as its value, while "auth
      // logout_started remote_revoke=true" alone is skipped.
      if (eq == std::string::npos || line.find(' ') < eq) continue;
      values[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return values;
  }
  // A name that is missing or printed more than once gives a marker such as "<published?>", so the
  // comparison fails and its message tells which name was at fault.
  static std::string one(const Values& values, const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() || found->second.size() != 1 ? "<" + name + "?>" : found->second[0];
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<SecretServiceSession> session_;
};

TEST_F(SignOutEndToEndTest, ASignOutDuringAHeldRunRevokesStopsAndRemovesOnlyThatUsersData) {
  // The run's first call is held at the service until the run is stopped.
  devserver::Fault hold;
  hold.kind = devserver::Fault::Kind::delay;
  hold.path = kHeldPath;
  hold.delay = std::chrono::seconds(120);
  // The delay has to be in place before the child starts, since the child makes the call during
  // its run.
  server_->faults().add(hold);

  const Values out = child({"sign-out", server_->baseURL()});
  ASSERT_EQ(one(out, "signed-in"), "true");
  EXPECT_EQ(one(out, "files-before-u"), "all");
  EXPECT_EQ(one(out, "files-before-v"), "all");
  // Without a run in flight, the stop checked below would have nothing to cancel.
  EXPECT_EQ(one(out, "run-in-flight"), "true");

  // The service ended U's session with U's refresh token, before the run stopped.
  const auto signOuts = devserver::requestsTo(*server_, kSignOutPath);
  ASSERT_EQ(signOuts.size(), 1u);
  EXPECT_NE(signOuts[0].bodyStart.find(one(out, "refresh-token-u")), std::string::npos);
  EXPECT_EQ(signOuts[0].status, 200);
  // Exactly one call: the cancelled run wasn't tried again.
  ASSERT_EQ(devserver::requestsTo(*server_, kHeldPath).size(), 1u);
  // The child appends events as they happen, so the order counts: the service answers, then the
  // held call is cancelled, and by the time observers see the sign-out the tokens and user id have
  // left the keychain.
  EXPECT_EQ(out.at("event"), (std::vector<std::string>{"sign_out_answered status=200", "run_call_ended cancelled=true",
                                                        "observer_saw signed_in=false keychain_empty=true"}));

  // The sign-out's lines with the run controller's two stop lines, in order.
  std::vector<std::string> milestones;
  for (const std::string& line : out.at("log")) {
    for (const char* event : {"auth logout_", "sync-session logout_", "sync-session sync_run_completed"}) {
      // Cuts a trailing trace id, which can't be known in advance. A line without one is kept
      // whole, because find() then returns npos.
      if (line.starts_with(event)) milestones.push_back(line.substr(0, line.find(" trace_id=")));
    }
  }
  // The run's completion comes before the local clean-up, so a run still working can't write files
  // back after they were removed.
  EXPECT_EQ(milestones, (std::vector<std::string>{
                            "auth logout_started remote_revoke=true",
                            "sync-session logout_waiting_for_background_work",
                            "sync-session logout_background_work_completed action=account_cleanup",
                            "sync-session sync_run_completed",
                            "auth logout_background_work_stopped action=clean_local_account_data",
                            "auth logout_completed",
                        }));
  EXPECT_EQ(one(out, "run-in-flight-after"), "false");
  EXPECT_EQ(one(out, "published"), "signed-out no-user");
  // "none" means that all five settings keys and all three folders are gone; a partial removal
  // would print "some".
  EXPECT_EQ(one(out, "files-after-u"), "none");
  EXPECT_EQ(one(out, "files-after-v"), "all");

  // A fresh run of the program finds nothing of U in the keychain, V's items and the Mac's id kept.
  const Values kept = child({"read", one(out, "user-u"), "user-v"});
  for (const char* gone : {"access-token", "refresh-token", "user-id", "apple-user-id", "apple-email", "device-key-mac-u",
                           "sync-key-u", "sync-key-pending-u"}) {
    EXPECT_EQ(one(kept, gone), "missing") << gone;
  }
  for (const char* present : {"current-device-id", "device-key-mac-v", "sync-key-v", "sync-key-pending-v"}) {
    EXPECT_EQ(one(kept, present), "present") << present;
  }
  // The id of this Mac outlives the sign-out, although the device key stored under that same id is
  // gone.
  EXPECT_EQ(one(kept, "current-device-id-value"), "mac-u");
}

TEST_F(SignOutEndToEndTest, WithoutAStoredUserIdTheCleanUpIsSkippedAndTheTokensStillGo) {
  const Values out = child({"sign-out-without-user", server_->baseURL()});
  // The whole list is compared: no error line appears, as the bundle step isn't reached without a
  // user id.
  EXPECT_EQ(out.at("log"), (std::vector<std::string>{"auth logout_started remote_revoke=false",
                                                      "auth logout_background_work_stopped action=clean_local_account_data",
                                                      "auth logout_completed"}));
  EXPECT_EQ(one(out, "files-after-v"), "all");
  EXPECT_TRUE(devserver::requestsTo(*server_, kSignOutPath).empty());

  // "nobody" only fills the argument that "read" requires; the items named after it aren't checked
  // here.
  const Values kept = child({"read", "nobody", "user-v"});
  for (const char* gone : {"access-token", "refresh-token", "device-key-mac-w"}) EXPECT_EQ(one(kept, gone), "missing") << gone;
  for (const char* present : {"device-key-mac-v", "sync-key-v", "sync-key-pending-v"}) {
    EXPECT_EQ(one(kept, present), "present") << present;
  }
  EXPECT_EQ(one(kept, "current-device-id-value"), "mac-w");
}

}  // namespace
}  // namespace pandrel::app
