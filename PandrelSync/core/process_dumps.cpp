/*
 * Asks the Linux kernel, through prctl, to mark this process non-dumpable.
 */
#include "core/process_dumps.h"

#include <sys/prctl.h>

namespace pandrel {

bool denyProcessDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace pandrel
