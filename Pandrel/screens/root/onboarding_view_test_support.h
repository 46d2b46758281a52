// What the onboarding view's UI tests share: the strip's accent segment read from a grab, and grabs
// kept for a person to look at when PANDREL_KEEP_GRABS names a folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QImage>

#include "brand_style.h"
#include "screens_test_support.h"

namespace pandrel::screens::testing {

inline constexpr QSize kOnboardingViewSize{720, 488};

// The strip's segment drawn in the accent colour, probed along the window's bottom row; -1: none.
inline int accentSegmentOf(const QImage& frame) {
  const int width = kOnboardingViewSize.width();
  int found = -1;
  for (int segment = 0; segment < 4; ++segment) {
    const int x = static_cast<int>(segment * (width + 2) / 4.0 + (width - 6) / 8.0);
    if (near(pandrel::testing::ui::colorAt(frame, x, kOnboardingViewSize.height() - 3), brandAccentColor(), 12)) {
      found = segment;
    }
  }
  return found;
}

// Writes `image` as NAME.png into the folder $PANDREL_KEEP_GRABS names; nothing without it.
inline void keepGrab(const QImage& image, const std::string& name) {
  const char* folder = std::getenv("PANDREL_KEEP_GRABS");
  if (folder == nullptr || *folder == '\0') return;
  std::filesystem::create_directories(folder);
  image.save(QString::fromStdString((std::filesystem::path(folder) / (name + ".png")).string()));
}

}  // namespace pandrel::screens::testing
