/*
 * Runs the service as a child process and learns its address through a pipe joined to the child's
 * standard output. start() spawns the program, then blocks until the first line arrives or the
 * pipe closes, and keeps the address from that line. stop(), kill() and the destructor all go
 * through end(), which signals the child, reaps it and resets the members so that start() can be
 * called again.
 */
#include "devserver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace pandrel::devserver {

DevServerProcess::~DevServerProcess() { stop(); }

void DevServerProcess::start(const std::filesystem::path& program, const std::filesystem::path& dataFolder,
                             const std::vector<std::string>& arguments) {
  if (pid_ > 0) throw std::runtime_error("the stand-in service already runs");
  std::vector<std::string> args = {program.string(), "--data", dataFolder.string(), "--port", "0"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of args, so args must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy made by dup2 as its
  // standard output stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    // A failed spawn may leave anything in pid_, and end() signals whatever positive value it
    // finds.
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
  output_ = pipeFds[0];

  // The first line: "listening http://127.0.0.1:PORT".
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(output_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  // A child that exits early closes the pipe, so line is empty or partial and fails this check.
  const std::string prefix = "listening ";
  if (line.rfind(prefix, 0) != 0) {
    stop();
    throw std::runtime_error("the stand-in service did not start (first line: \"" + line + "\")");
  }
  baseURL_ = line.substr(prefix.size());
}

int DevServerProcess::stop() { return end(SIGTERM); }

int DevServerProcess::kill() { return end(SIGKILL); }

int DevServerProcess::end(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be reused by the system, so it must not be signalled again.
  pid_ = -1;
  if (output_ >= 0) ::close(output_);
  output_ = -1;
  baseURL_.clear();
  return status;
}

}  // namespace pandrel::devserver
