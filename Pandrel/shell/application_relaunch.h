// Starting the program anew once the running instance has ended: the relaunch after an update and
// the relaunch for Full Disk Access both use it.
//
// The new instance must not start while this one still runs: it would find this instance's
// single-instance channel and hand itself back to it, and a permission that only takes effect in a
// new process would still be missing. So relaunchAfterExit() starts a small waiting process at once
// (a shell that blocks reading a pipe whose only writing end this process holds) and returns; when
// this process ends, for whatever reason, the kernel closes that end, the read returns, and the
// waiting process replaces itself with the program. Nothing is polled and no process id is reused.
// The end is closed in every program this process starts, so only a child forked without starting a
// program of its own could hold it, and with it the relaunch, a little longer.
//
// Any thread. The caller quits after a successful call; the program starts only then.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pandrel::shell {

// A started relaunch: the waiting process and this process's end of its pipe. Keeping it is not
// needed (the pipe's end stays open until this process ends); abandon() is for a quit that does not
// happen (tests).
class PendingRelaunch {
 public:
  PendingRelaunch(pid_t waiter, int releaseDescriptor) : waiter_(waiter), releaseDescriptor_(releaseDescriptor) {}

  pid_t waiter() const { return waiter_; }
  // Ends the waiting process without starting the program and reaps it. Call at most once.
  void abandon() const;

 private:
  pid_t waiter_;
  int releaseDescriptor_;
};

// The program this process runs (/proc/self/exe); empty when it cannot be read.
std::filesystem::path runningExecutable();
// The arguments this process was started with, without the program's name (/proc/self/cmdline).
std::vector<std::string> runningArguments();

// Starts `executable` with `arguments` once this process has ended; returns at once. Throws
// std::system_error when the executable cannot be run or the waiting process cannot be started.
PendingRelaunch relaunchAfterExit(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments = {});

// The running program with the arguments it was started with, once this process has ended: the
// relaunch for Full Disk Access.
PendingRelaunch relaunchRunningProgram();

}  // namespace pandrel::shell
