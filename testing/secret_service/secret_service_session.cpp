/*
 * Drives the session script by spawning it and collecting its output and exit status. The
 * constructor makes the folder and runs the script's start command, and the destructor runs stop
 * and then deletes the folder. Starting, locking, stopping and running test commands all go
 * through capture(), while the list of bus calls is read straight from the log in the folder.
 */
#include "testing/secret_service/secret_service_session.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace pandrel::testing {

namespace {

// Runs `argv` with output captured; the time limit is left to the caller's argv (`timeout`).
SecretServiceSession::Result capture(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose the
  // flag and stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, the read loop below would never reach end of file.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    throw std::system_error(spawned, std::generic_category(), "spawn " + argv[0]);
  }

  SecretServiceSession::Result result;
  char buffer[4096];
  // Reads to the end before waiting, since a child that filled the pipe would block and never
  // exit.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    result.exitCode = 128 + WTERMSIG(status);
  }
  // timeout exits with 124 when the limit ends the command, and 137 shows when SIGKILL had to
  // follow.
  result.timedOut = result.exitCode == 124 || result.exitCode == 137;
  return result;
}

}  // namespace

SecretServiceSession::SecretServiceSession(std::filesystem::path script)
    : script_(std::move(script)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "pandrel-secret-service.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  folder_ = pattern;
  Result started = capture({"timeout", "--kill-after=5", "30", script_.string(), "start",
                            folder_.string()});
  if (started.exitCode != 0) {
    // A constructor that throws gets no destructor call, so the cleanup is done here.
    capture({script_.string(), "stop", folder_.string()});
    std::filesystem::remove_all(folder_);
    throw std::runtime_error("could not start a Secret Service session: " + started.output);
  }
}

SecretServiceSession::~SecretServiceSession() {
  // An exception leaving a destructor would end the test process.
  try {
    capture({script_.string(), "stop", folder_.string()});
  } catch (...) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void SecretServiceSession::lock() {
  Result locked = capture({"timeout", "--kill-after=5", "30", script_.string(), "lock",
                           folder_.string()});
  if (locked.exitCode != 0) throw std::runtime_error("could not lock the keyring: " + locked.output);
}

std::vector<std::string> SecretServiceSession::methodCalls() const {
  // Lines of dbus-monitor --profile: type, time, serial, sender, destination, path, interface,
  // member, separated by tabs; method calls have the type "mc".
  std::vector<std::string> calls;
  std::ifstream log(folder_ / "bus.log");
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    // With interface org.example.A in field 6 and member Get in field 7, the entry is
    // org.example.A.Get; shorter lines are skipped.
    if (fields.size() >= 8 && fields[0] == "mc") calls.push_back(fields[6] + "." + fields[7]);
  }
  return calls;
}

SecretServiceSession::Result SecretServiceSession::run(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& environment,
                                                       std::chrono::seconds timeLimit) const {
  // env comes after the script's exec, so its NAME=value arguments override what the script has
  // set.
  std::vector<std::string> command = {"timeout", "--kill-after=5", std::to_string(timeLimit.count()),
                                      script_.string(), "exec", folder_.string(), "env"};
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return capture(command);
}

}  // namespace pandrel::testing
