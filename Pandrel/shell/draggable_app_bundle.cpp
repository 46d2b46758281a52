/*
 * Resolves an executable to one absolute, normalized path and picks its display name, from which
 * the accessibility label is built; main() passes the running process's details through make().
 */
#include "draggable_app_bundle.h"

#include <system_error>

namespace pandrel::shell {

DraggableAppBundle DraggableAppBundle::make(const AppInfo& info, const std::filesystem::path& executable) {
  DraggableAppBundle bundle;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(executable, error);
  // The error_code overload reports failure here instead of throwing it, so the path is kept as
  // given, possibly relative.
  if (error) absolute = executable;
  bundle.urls = {absolute.lexically_normal()};
  bundle.displayName = info.displayName.value_or(info.bundleName.value_or(executable.stem().string()));
  bundle.accessibilityLabel = "Drag " + bundle.displayName + " app bundle into System Settings";
  return bundle;
}

DraggableAppBundle DraggableAppBundle::main() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return make(AppInfo::main(), executable);
}

}  // namespace pandrel::shell
