// Relaunching in real processes. The child watches whether the new instance starts while it still
// runs; and this test process is the subreaper of what its child starts, so the relaunched instance,
// once its parent (the child) has ended, becomes this process's child: its parent is this process
// exactly when it started after the child had ended. Both callers, the
// relaunch for Full Disk Access (the running program with its arguments) and the relaunch after an
// update (the installed program, without arguments), are run.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "application_relaunch.h"
#include "sync/sync_test_support.h"
#include "testing/child_output.h"
#include "testing/messages_db_test_support.h"

extern char** environ;

namespace pandrel::shell {
namespace {

struct Exit {
  pid_t pid = 0;
  int status = -1;
};

// Waits for `pid` (or, with -1, any child) to end.
Exit waitFor(pid_t pid) {
  int status = 0;
  pid_t ended;
  while ((ended = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return {ended, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

pid_t startChild(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {PANDREL_RELAUNCH_TEST_CHILD};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(ApplicationRelaunch, TheNewInstanceStartsOnlyAfterTheOldOneEndedForBothCallers) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* caller;
    const char* arguments;  // what the new instance is started with
  };
  for (const Case c : {Case{"running-program", "running-program"}, Case{"installed-program", ""}}) {
    fixtures::TempDir folder("pandrel-relaunch");
    const std::string firstResult = (folder.path() / "first").string();
    const std::string result = (folder.path() / "result").string();
    const syncrun::testing::ScopedEnvironment environment(
        {{"PANDREL_RELAUNCH_FIRST_RESULT", firstResult}, {"PANDREL_RELAUNCH_RESULT", result}});
    const pid_t child = startChild({c.caller});
    const Exit first = waitFor(child);
    EXPECT_EQ(first.status, 0) << c.caller;
    const Exit relaunched = waitFor(-1);  // the new instance, ours once its parent ended
    ASSERT_GT(relaunched.pid, 0) << c.caller;
    EXPECT_NE(relaunched.pid, child);
    EXPECT_EQ(relaunched.status, 0) << c.caller;

    EXPECT_EQ(testing::keyValueLines(syncrun::testing::readFile(firstResult)).at("started_early"), "0") << c.caller;
    const auto values = testing::keyValueLines(syncrun::testing::readFile(result));
    EXPECT_EQ(values.at("parent"), std::to_string(::getpid())) << c.caller;
    EXPECT_EQ(values.at("arguments"), c.arguments) << c.caller;
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(ApplicationRelaunch, AProgramThatCannotRunIsAnErrorAndStartsNothing) {
  EXPECT_THROW(relaunchAfterExit("/nonexistent/pandrel"), std::system_error);
  EXPECT_THROW(relaunchAfterExit(""), std::system_error);
  try {
    relaunchAfterExit("/nonexistent/pandrel");
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(error.what()).find("/nonexistent/pandrel"), std::string::npos);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no waiting process was left behind
  EXPECT_EQ(errno, ECHILD);
}

TEST(ApplicationRelaunch, AnAbandonedRelaunchNeverStarts) {
  fixtures::TempDir folder("pandrel-relaunch");
  const PendingRelaunch pending = relaunchAfterExit("/bin/sh", {"-c", "echo started > " + (folder.path() / "x").string()});
  pending.abandon();
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "x"));
}

}  // namespace
}  // namespace pandrel::shell
