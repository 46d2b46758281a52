// Test support: pandrel-devserver as a child process. start() runs the program on a free port of
// 127.0.0.1 and reads the address from its first output line; stop() (or the destructor) sends
// SIGTERM and waits for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pandrel::devserver {

class DevServerProcess {
 public:
  DevServerProcess() = default;
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Starts `program --data <dataFolder> --port 0 <arguments...>` and waits for its "listening" line
  // ("--port N" among the arguments takes a port of choice, as a restart on the same one does).
  // Throws std::runtime_error when it cannot start or exits before listening.
  void start(const std::filesystem::path& program, const std::filesystem::path& dataFolder,
             const std::vector<std::string>& arguments = {});
  // Sends SIGTERM and waits; returns the exit status as waitpid gives it (-1 when not running).
  int stop();
  // Sends SIGKILL and waits: the service ends at once, mid-request, as a crash would end it.
  int kill();

  const std::string& baseURL() const { return baseURL_; }
  pid_t pid() const { return pid_; }

 private:
  int end(int signal);

  pid_t pid_ = -1;
  int output_ = -1;
  std::string baseURL_;
};

}  // namespace pandrel::devserver
