// Linked into every executable of the ThreadSanitizer build made with clang (the top CMakeLists.txt).
//
// QProcess starts its children with glibc's clone() and CLONE_VFORK: the child shares the parent's
// memory until it calls exec. clang 14's ThreadSanitizer runtime intercepts clone() and, in such a
// child, re-attaches the calling thread's state a second time and aborts ("CHECK failed:
// tsan_rtl.cpp:234"), so no test could start a process. This definition replaces the runtime's weak
// interceptor and calls glibc's clone() directly: the child runs as it would with GCC's runtime, which
// has no clone() interceptor, and the parent's threads are checked as before.
//
// Compiled without instrumentation, at configure time.
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  // glibc reads the three optional arguments only when `flags` asks for them; passing them on
  // unread is what its own callers do.
  va_list more;
  va_start(more, arg);
  pid_t* parent_tid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* child_tid = va_arg(more, pid_t*);
  va_end(more);
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const Clone glibc_clone = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  if (glibc_clone == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return glibc_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
