// The chip's payload and name, from the program's property list and executable.
#include "draggable_app_bundle.h"

#include <gtest/gtest.h>

namespace pandrel::shell {
namespace {

TEST(DraggableAppBundle, NamesTheProgramFromItsPropertyListElseItsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> displayName;
    std::optional<std::string> bundleName;
    std::string expected;
  };
  // The first row sets both names, so it proves precedence and not just presence; the last sets
  // neither, leaving the stem of pandrel.bin.
  const Case cases[] = {
      {"display name first", "Pandrel", "pandrel-bundle", "Pandrel"},
      {"then the bundle name", std::nullopt, "Bundle Name", "Bundle Name"},
      {"else the file name without extension", std::nullopt, std::nullopt, "pandrel"},
  };
  for (const Case& c : cases) {
    AppInfo info;
    info.displayName = c.displayName;
    info.bundleName = c.bundleName;
    // Already absolute, so the result does not depend on the working directory; the "." and
    // "bin/.." parts must collapse to give /opt/app/bin/pandrel.bin.
    const DraggableAppBundle bundle = DraggableAppBundle::make(info, "/opt/app/./bin/../bin/pandrel.bin");
    EXPECT_EQ(bundle.displayName, c.expected) << c.name;
    EXPECT_EQ(bundle.accessibilityLabel, "Drag " + c.expected + " app bundle into System Settings") << c.name;
    EXPECT_EQ(bundle.urls, std::vector<std::filesystem::path>{"/opt/app/bin/pandrel.bin"}) << c.name;
  }
}

TEST(DraggableAppBundle, TheRunningProgramIsItsOwnExecutable) {
  const DraggableAppBundle bundle = DraggableAppBundle::main();
  // Must be fatal, because urls[0] is read next.
  ASSERT_EQ(bundle.urls.size(), 1u);
  // Compares the files themselves, following the /proc link, so a different spelling of the same
  // path still passes.
  EXPECT_TRUE(std::filesystem::equivalent(bundle.urls[0], "/proc/self/exe"));
}

}  // namespace
}  // namespace pandrel::shell
