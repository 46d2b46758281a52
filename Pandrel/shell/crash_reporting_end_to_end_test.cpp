// Crash reporting end to end: runs of crash_reporting_test_child against the stand-in service's
// crash endpoint over real sockets. A run that crashes leaves a crash record; the next run reports
// it, and the service holds what left the machine, rewritten by the hooks.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_hash.h"
#include "devserver.h"

// Spawns the child program with a closed set of environment variables, waits for it to end, then
// reads over HTTP what the server stored. Runs within one test share a temporary data folder, so a
// record or queued event that one run leaves on disk is what the following run finds. The order of
// runs is therefore part of each test: a crash becomes visible on the server only after a later
// "start" run. The server outlives the child runs and is stopped before its folder is removed.
extern char** environ;

namespace pandrel::shell {
namespace {

using nlohmann::json;

// The status is the raw value from waitpid, to be read with the WIF macros. It stays -1 when the
// spawn failed, which glibc's macros take for neither an exit nor a signal, so the status
// assertions fail as well.
struct ChildRun {
  int status = -1;
  std::string output;
};

class CrashReportingEndToEndTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-crash-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    devserver::DevServerOptions options;
    options.dataFolder = dir_ / "server";
    options.control = true;
    server_ = std::make_unique<devserver::DevServer>(options);
    server_->start();
  }
  void TearDown() override {
    // The server keeps its data under dir_, so it has to stop before the folder is deleted.
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  // Must agree with XDG_DATA_HOME in run(): the child's data folder is dir_/data, and the reports
  // lie two levels below it.
  std::filesystem::path crashFolder() const { return dir_ / "data" / "Pandrel" / "CrashReports"; }

  ChildRun run(const std::string& mode) {
    // This is the child's whole environment, so the HOME or DSN of the person running the tests
    // cannot reach it. The final 7 of the DSN is the project id found later in the stored events
    // and in the store path, and the beta component of the feed address gives the update_channel
    // tag.
    std::vector<std::string> environment = {
        "HOME=" + (dir_ / "home").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
        "TMPDIR=" + dir_.string(),
        "PANDREL_CRASH_DSN=http://publickey7@127.0.0.1:" + std::to_string(server_->port()) + "/7",
        "PANDREL_UPDATE_FEED_URL=https://updates.pandrel.example/beta/appcast.xml",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
        "ASAN_OPTIONS=detect_leaks=0"};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    // The pointers refer into the strings of environment, so PATH is added before this loop and
    // the vector must not grow after it. A null pointer ends the list, as posix_spawn requires.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = PANDREL_CRASH_TEST_CHILD;
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), nullptr};

    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes into the pipe; standard error stays that of the test.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 is the one value that
    // means a child exists.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ChildRun result;
    // Reading to the end comes before waiting: a child that fills the pipe would otherwise block
    // while the parent waits for it. The read returns 0 only because the parent has closed its own
    // write end above.
    if (spawned == 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
      ::waitpid(pid, &result.status, 0);
    }
    ::close(pipeFds[0]);
    return result;
  }

  json events() {
    httplib::Client client("127.0.0.1", server_->port());
    auto response = client.Get("/_control/crash/events");
    EXPECT_TRUE(response);
    // The failure is already recorded; an empty array lets the caller's size check fail instead of
    // dereferencing a missing response.
    if (!response) return json::array();
    return json::parse(response->body)["events"];
  }

  std::filesystem::path dir_;
  std::unique_ptr<devserver::DevServer> server_;
};

// The child's first line: {"crashedLastRun": bool, "dumpable": bool}.
json firstLine(const ChildRun& run) {
  // Without a newline, find gives npos and the whole output is parsed. The last argument makes bad
  // JSON a discarded value instead of an exception, so a child that printed nothing yields an
  // empty object and callers get their defaults.
  const json reply = json::parse(run.output.substr(0, run.output.find('\n')), nullptr, false);
  return reply.is_object() ? reply : json::object();
}

bool crashedLastRun(const ChildRun& run) { return firstLine(run).value("crashedLastRun", false); }

TEST_F(CrashReportingEndToEndTest, ACrashIsReportedAtTheNextStartWithNothingPrivateInIt) {
  const ChildRun crashed = run("crash");
  // The terminating signal has a meaning only when the child died of one, hence the fatal
  // assertion first.
  ASSERT_TRUE(WIFSIGNALED(crashed.status)) << "status " << crashed.status << ": " << crashed.output;
  EXPECT_EQ(WTERMSIG(crashed.status), SIGSEGV);
  EXPECT_FALSE(crashedLastRun(crashed));
  // Made not dumpable as the application makes itself: the record comes from the handler all the same.
  EXPECT_EQ(firstLine(crashed).value("dumpable", true), false) << crashed.output;
  EXPECT_TRUE(std::filesystem::exists(crashFolder() / "crash.record"));
  EXPECT_EQ(events().size(), 1u);  // the message went before the crash

  // Same data folder as the crashed run, so this start finds the record, sends it and deletes it.
  const ChildRun next = run("start");
  ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.status << ": " << next.output;
  EXPECT_TRUE(crashedLastRun(next));
  EXPECT_FALSE(std::filesystem::exists(crashFolder() / "crash.record"));
  EXPECT_FALSE(std::filesystem::exists(crashFolder() / "running"));

  const json stored = events();
  ASSERT_EQ(stored.size(), 2u);
  const json message = stored[0]["event"];
  const json crash = stored[1]["event"];
  EXPECT_EQ(stored[1]["projectId"], "7");
  EXPECT_EQ(stored[1]["publicKey"], "publickey7");

  EXPECT_EQ(message["message"]["formatted"], "upload failed for <email> reading <path>");
  EXPECT_EQ(crash["level"], "fatal");
  EXPECT_EQ(crash["exception"]["values"][0]["type"], "SIGSEGV");
  EXPECT_EQ(crash["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_FALSE(crash["exception"]["values"][0]["stacktrace"]["frames"].empty());

  // The crash event is sent by the second run, which binds no identity, yet it must carry the
  // account, device and breadcrumbs of the run that crashed.
  for (const json& event : {message, crash}) {
    EXPECT_EQ(event["environment"], "release");
    EXPECT_TRUE(event["release"].get<std::string>().starts_with("com.pandrel.")) << event["release"];
    // A copy, because the optional tag is erased before the count.
    json tags = event["tags"];
    // The journey reporter publishes its session from its own queue: the tag may or may not have
    // arrived by the time of the capture, and is a log hash when it has.
    if (tags.contains("journey_session")) {
      EXPECT_TRUE(LogHash::isHash(tags["journey_session"].get<std::string>())) << tags.dump();
      tags.erase("journey_session");
    }
    EXPECT_EQ(tags.size(), 5u) << tags.dump();
    // The child binds this id with a leading space and a trailing newline; both are trimmed.
    EXPECT_EQ(tags["account_id"], "user-42");
    EXPECT_EQ(tags["device_id"], LogHash::hash("DEVICE-1"));
    EXPECT_EQ(tags["update_channel"], "beta");
    EXPECT_TRUE(tags.contains("app_build") && tags.contains("os_version"));
    EXPECT_EQ(event["user"], json({{"id", "user-42"}}));
    EXPECT_EQ(event["contexts"]["device"]["id"], LogHash::hash("DEVICE-1"));
    EXPECT_FALSE(event["contexts"]["device"].contains("name"));
    EXPECT_FALSE(event["contexts"].contains("os"));

    const auto& breadcrumbs = event["breadcrumbs"]["values"];
    // The child adds four breadcrumbs; the second navigation one holds a URL in its message and is
    // dropped whole.
    ASSERT_EQ(breadcrumbs.size(), 3u) << breadcrumbs.dump();
    EXPECT_EQ(breadcrumbs[0]["data"], json({{"to", "pairing"}}));
    EXPECT_EQ(breadcrumbs[1]["data"], json({{"route", "presign"}, {"status", 200}, {"ms", 41}}));
    EXPECT_EQ(breadcrumbs[2]["category"], "sync");

    const std::string text = event.dump();
    // Searches the serialised event, so a leak in a field not checked above is found too.
    for (const char* secret : {"alice@example.org", "/home/alice", "SECRET42", "pair.pandrel.example", "DEVICE-1"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

TEST_F(CrashReportingEndToEndTest, AnEscapedExceptionIsReportedByTypeWithItsTextSanitised) {
  const ChildRun thrown = run("throw");
  ASSERT_TRUE(WIFSIGNALED(thrown.status)) << "status " << thrown.status;
  EXPECT_EQ(WTERMSIG(thrown.status), SIGABRT);

  const ChildRun next = run("start");
  EXPECT_TRUE(crashedLastRun(next));
  const json stored = events();
  // The child throws before capturing anything, so the crash is the sole event.
  ASSERT_EQ(stored.size(), 1u);
  const json exception = stored[0]["event"]["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "disk full while writing <path>");
  EXPECT_EQ(exception["mechanism"]["type"], "terminate");
}

TEST_F(CrashReportingEndToEndTest, EventsWaitInTheOutboxWhileTheServiceIsUnavailable) {
  devserver::Fault unavailable;
  // Only the store path fails; events() uses another path and still gets its answer.
  unavailable.path = "/api/7/store/";
  unavailable.status = 503;
  server_->faults().add(unavailable);

  const ChildRun first = run("message");
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.status;
  EXPECT_EQ(events().size(), 0u);
  std::vector<std::filesystem::path> waiting;
  for (const auto& entry : std::filesystem::directory_iterator(crashFolder() / "outbox")) waiting.push_back(entry.path());
  ASSERT_EQ(waiting.size(), 1u);
  // The mask leaves out the set-id and sticky bits: files must be 0600 and the folder 0700.
  EXPECT_EQ(std::filesystem::status(waiting[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(crashFolder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // A clean exit leaves no crash record and no running marker.
  EXPECT_FALSE(std::filesystem::exists(crashFolder() / "crash.record"));
  EXPECT_FALSE(std::filesystem::exists(crashFolder() / "running"));

  server_->faults().clear();
  const ChildRun second = run("start");
  ASSERT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.status;
  // An undelivered event from a clean exit does not count as a crash.
  EXPECT_FALSE(crashedLastRun(second));
  const json stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["event"]["message"]["formatted"], "a message while the service is unavailable");
  // A delivered event leaves the outbox, so a later start does not send it again.
  EXPECT_TRUE(std::filesystem::is_empty(crashFolder() / "outbox"));
}

}  // namespace
}  // namespace pandrel::shell
