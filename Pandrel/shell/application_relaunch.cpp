#include "application_relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

extern char** environ;

namespace pandrel::shell {
namespace {

// The descriptor the waiting shell reads; the program is started with it closed.
constexpr int kWaitDescriptor = 3;
// Blocks until every writing end of the pipe is closed (nothing is ever written), then becomes the
// program: "$0" is the executable, "$@" its arguments.
constexpr const char* kWaitThenStart = "read -r _ <&3; exec 3<&-; exec \"$0\" \"$@\"";

}  // namespace

void PendingRelaunch::abandon() const {
  ::kill(waiter_, SIGKILL);
  int status = 0;
  while (::waitpid(waiter_, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(releaseDescriptor_);
}

std::filesystem::path runningExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::vector<std::string> runningArguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's name
  return arguments;
}

PendingRelaunch relaunchAfterExit(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  if (executable.empty() || ::access(executable.c_str(), X_OK) != 0) {
    throw std::system_error(executable.empty() ? ENOENT : errno, std::generic_category(),
                            "The application at \"" + executable.string() + "\" cannot be opened");
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "The application cannot be relaunched");
  }
  // Only the waiting shell gets the reading end; the writing end stays in this process alone (it is
  // closed on exec in every process this one starts).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[0], kWaitDescriptor);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

  std::vector<std::string> words = {"/bin/sh", "-c", kWaitThenStart, executable.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t waiter = 0;
  const int spawned = ::posix_spawn(&waiter, "/bin/sh", &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[0]);
  if (spawned != 0) {
    ::close(pipe[1]);
    throw std::system_error(spawned, std::generic_category(), "The application cannot be relaunched");
  }
  return PendingRelaunch(waiter, pipe[1]);
}

PendingRelaunch relaunchRunningProgram() { return relaunchAfterExit(runningExecutable(), runningArguments()); }

}  // namespace pandrel::shell
