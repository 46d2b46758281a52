// For tests of the program's stores: the temporary file a writer that has ended left behind.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "runtime/atomic_file.h"

namespace pandrel::runtime {

// A process that ran and has ended (reaped), as its temporary files' names record it: a child that
// waits for its pipe to close, so its start time is read while it runs.
inline WriterProcess endedWriterProcess() {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  const ::pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::close(pipeFds[1]);
    char byte;
    while (::read(pipeFds[0], &byte, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  const std::optional<WriterProcess> writer = runningWriterProcess(child);
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!writer) throw std::runtime_error("no start time for the child");
  return *writer;
}

// Leaves in `target`'s folder the temporary file of a write of `target` by a process that has
// ended, as a kill mid-write would; returns its path.
inline std::filesystem::path plantAbandonedTemporary(const std::filesystem::path& target) {
  const std::filesystem::path path =
      target.parent_path() / atomicReplaceTemporaryName(target.filename().string(), endedWriterProcess(), 0x5eed);
  std::ofstream(path) << "{\"half\": ";
  return path;
}

}  // namespace pandrel::runtime
