// A second local account for tests of what another user on the same machine can do: a child
// process that drops to another user id and group id and runs a probe there.
//
// Only root can switch to another account, and CI runs the tests as root; elsewhere the tests that
// need one skip with kOtherAccountSkipMessage.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

namespace pandrel::fixtures {

// An id no account of a usual system holds; no entry in /etc/passwd is needed to act as it.
inline constexpr uid_t kOtherUid = 64999;
inline constexpr gid_t kOtherGid = 64999;

inline constexpr const char* kOtherAccountSkipMessage =
    "acting as a second local account needs root (CI runs the tests as root)";

// True when this process can act as the other account.
bool can_act_as_other_account();

// Runs `probe` in a forked child as kOtherUid/kOtherGid with no supplementary groups and returns its
// result (0..255), or nothing when the switch is impossible. The probe runs in the child only: it
// must not touch test state, only the file system.
std::optional<int> run_as_other_account(const std::function<int()>& probe);

}  // namespace pandrel::fixtures
