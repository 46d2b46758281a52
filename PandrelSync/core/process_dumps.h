// Keeping the program's memory to itself. The running program holds credentials (the access and
// refresh tokens, the device key, sync keys) in memory; a core dump, or another process of the same
// user reading its memory (ptrace, /proc/PID/mem), would carry them off. denyProcessDumps() marks
// the process as not dumpable: the kernel then writes no core file for it and lets no process
// without privileges attach to it or read its memory.
//
// Crash reports are unaffected: the crash handlers (core/crash/crash_signal_capture.h) write their
// record from inside the process before it dies, and the next start sends it.
#pragma once

namespace pandrel {

// PR_SET_DUMPABLE 0 for this process (its threads included; a program it executes starts dumpable
// again). Call once, first thing in main. False when the kernel refused.
bool denyProcessDumps();

}  // namespace pandrel
