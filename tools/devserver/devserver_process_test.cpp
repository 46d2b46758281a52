// pandrel-devserver as a child process: the listening line, the control flag, a clean stop on
// SIGTERM, and state kept across two runs on one data folder.

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "devserver_process.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

// Starts the program twice on one data folder and compares the phone's deviceId between the runs.
// The second run passes no phone name, so the identity can only come from the folder.
TEST(DevServerProcessTest, ListensStopsCleanlyAndKeepsItsPhoneAcrossRuns) {
  TemporaryFolder folder;
  DevServerProcess process;
  process.start(PANDREL_DEVSERVER_PATH, folder.path() / "data", {"--control", "--phone-name", "Test Phone"});
  EXPECT_EQ(process.baseURL().rfind("http://127.0.0.1:", 0), 0u);
  std::string firstPhone;
  {
    httplib::Client client(process.baseURL());
    const auto phone = client.Get("/_control/phone");
    ASSERT_TRUE(phone);
    ASSERT_EQ(phone->status, 200);
    const auto json = nlohmann::json::parse(phone->body);
    EXPECT_EQ(json["deviceName"], "Test Phone");
    firstPhone = json["deviceId"];
  }
  const int status = process.stop();
  // stop() hands back the raw waitpid status. WIFEXITED holds only if the program ended by itself
  // after SIGTERM rather than being killed by the signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  process.start(PANDREL_DEVSERVER_PATH, folder.path() / "data", {"--control"});
  httplib::Client client(process.baseURL());
  const auto phone = client.Get("/_control/phone");
  ASSERT_TRUE(phone);
  EXPECT_EQ(nlohmann::json::parse(phone->body)["deviceId"], firstPhone);
}

TEST(DevServerProcessTest, FaultFlagAndBadArguments) {
  TemporaryFolder folder;
  DevServerProcess process;
  // The rule is given on the command line, so it already applies to the first request: SignOut
  // answers 503 instead of reaching its handler.
  process.start(PANDREL_DEVSERVER_PATH, folder.path(),
                {"--fault", R"({"kind":"status","status":503,"path":"/pandrel.auth.v1.AuthService/SignOut"})"});
  httplib::Client client(process.baseURL());
  const auto reply = client.Post("/pandrel.auth.v1.AuthService/SignOut", "", "application/proto");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  process.stop();

  DevServerProcess broken;
  // Both runs end before a listening line, which start() turns into an exception. It also calls
  // stop() first, so the same object can try again.
  EXPECT_THROW(broken.start(PANDREL_DEVSERVER_PATH, folder.path(), {"--fault", "{not json"}), std::runtime_error);
  EXPECT_THROW(broken.start(PANDREL_DEVSERVER_PATH, folder.path(), {"--port", "70000"}), std::runtime_error);
}

}  // namespace
}  // namespace pandrel::devserver
