/*
 * Runs a probe under another account in a forked child and carries its result back as the exit
 * status.
 */
#include "testing/other_account.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pandrel::fixtures {

bool can_act_as_other_account() { return ::geteuid() == 0; }

std::optional<int> run_as_other_account(const std::function<int()>& probe) {
  if (!can_act_as_other_account()) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // The user id goes last, because giving up root first would forbid changing the groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(125);
    }
    int code = 126;
    try {
      code = probe();
    } catch (...) {
    }
    ::_exit(code & 0xff);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  // A signal death also yields no result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 125) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace pandrel::fixtures
