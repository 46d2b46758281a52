// What the guide panel's chip shows and drags: the program itself. On Linux the program is its
// executable, so the one URL is the executable's file; the name comes from the property list beside it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/app_info.h"

namespace pandrel::shell {

struct DraggableAppBundle {
  std::vector<std::filesystem::path> urls;  // exactly one: the executable, made absolute and normal
  std::string displayName;
  std::string accessibilityLabel;

  // "CFBundleDisplayName", else "CFBundleName", else the executable's file name without its extension.
  static DraggableAppBundle make(const AppInfo& info, const std::filesystem::path& executable);
  // The running program's (AppInfo::main() and /proc/self/exe).
  static DraggableAppBundle main();
};

}  // namespace pandrel::shell
