// Replacing a file whole, and clearing away what interrupted replacements left behind.
//
// replaceFileAtomically writes the new bytes to a temporary file beside the target, flushes it to
// the disk, renames it over the target and flushes the folder, so a reader sees the old file or the
// new one whole, never a part. The temporary file is named
// ".<target's name>.tmp-<pid>-<start>-<random>": the writer's process id, that process's start time
// (clock ticks since boot, as the kernel gives it in /proc/<pid>/stat), and 16 random hex digits.
// It has its final permissions from its creation, whatever the umask, so a private file is never
// readable by others, not even before its first byte. Every failure removes the temporary file.
//
// A process that is killed (or loses power) mid-write leaves its temporary file. The program's
// stores call removeAbandonedTemporaries where they open their folder: it removes the temporary
// files of processes that have ended. A writer is taken to be alive while a process with its id
// exists (an ended one not yet reaped still does) and has the start time the name records; a
// process id the system has handed to a newer process therefore does not keep a dead writer's file
// (start times are compared exactly, no clock is read). A name without a start time (older writers) is kept while any process has its id.
// Anything else in the folder (other names, links, folders) is left alone. Process ids are those of
// this system's process namespace: the folder must not be shared with writers in another one.
//
// Plain functions without state; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pandrel::runtime {

struct AtomicReplaceOptions {
  // The file's permission bits.
  ::mode_t mode = 0600;
  // Called with the temporary file's path once it is written and flushed, before the rename. An
  // exception thrown there abandons the write: the temporary file is removed and the exception
  // passes on (tests simulate a crash mid-write with it).
  std::function<void(const std::filesystem::path&)> beforeReplace;
};

// Replaces `file` by `bytes`. Returns no error when the new file is in place; otherwise the error of
// the step that failed (the target is then unchanged and no temporary file is left). Flushing the
// folder after the rename is best effort: the rename has happened, so its failure is not reported.
std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                      const AtomicReplaceOptions& options = {});

// Removes from `folder` (not its subfolders) the temporary files of replaceFileAtomically whose
// writer has ended, and returns how many it removed. A missing or unreadable folder removes nothing.
std::size_t removeAbandonedTemporaries(const std::filesystem::path& folder);

// A process as the temporary files' names record it.
struct WriterProcess {
  ::pid_t pid = 0;
  std::uint64_t startTicks = 0;
};

// The process `pid` now, or none when it does not run (or its start time cannot be read).
std::optional<WriterProcess> runningWriterProcess(::pid_t pid);

// The temporary file's name for a target named `targetName` written by `writer`, with `random` as
// its last part (the form removeAbandonedTemporaries reads; tests use it to stand for other writers).
std::string atomicReplaceTemporaryName(std::string_view targetName, const WriterProcess& writer,
                                       std::uint64_t random);

}  // namespace pandrel::runtime
