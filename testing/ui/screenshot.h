// Comparing a grab with a reference PNG kept beside the test, and the probes UI tests read images
// with: the colour at a point, statistics of a region, the number of blobs.
#pragma once

#include <functional>
#include <string>

#include <QColor>
#include <QImage>
#include <QRect>
#include <gtest/gtest.h>

namespace pandrel::testing::ui {

struct ImageTolerance {
  int perChannel = 6;             // a pixel differs when one channel differs by more than this
  double maxDifferingShare = 0.002;  // the share of differing pixels still accepted
};

// Compares `actual` with the reference PNG at `referencePath` (relative paths from the test's working
// folder, the test's source folder). Fails on a size mismatch or more differing pixels than allowed;
// then writes NAME.actual.png and NAME.diff.png (differing pixels red over a dimmed reference) under
// $PANDREL_UI_ARTIFACTS (default: $TMPDIR/pandrel-ui) and names them in the message. With
// PANDREL_UPDATE_REFERENCES=1 it writes `actual` as the new reference and succeeds.
::testing::AssertionResult matchesReference(const QImage& actual, const std::string& referencePath,
                                            ImageTolerance tolerance = {});

// The share (0 … 1) of pixels whose channels differ by more than `perChannel` between two images of
// one size (1 when the sizes differ).
double differingShare(const QImage& a, const QImage& b, int perChannel = 0);

// The colour at (x, y), opaque red/green/blue/alpha on 0 … 255.
QColor colorAt(const QImage& image, int x, int y);

struct RegionStats {
  double meanRed = 0, meanGreen = 0, meanBlue = 0;
  double meanLuminance = 0;  // Rec. 709 weights on 0 … 255
  double minLuminance = 0, maxLuminance = 0;
  double luminanceDeviation = 0;  // standard deviation
  int distinctColors = 0;
};
// Statistics over `region` clipped to the image (the whole image when empty).
RegionStats regionStats(const QImage& image, QRect region = {});

// The number of 4-connected groups of at least `minPixels` pixels for which `inside` holds.
int blobCount(const QImage& image, const std::function<bool(QRgb)>& inside, int minPixels = 1);

}  // namespace pandrel::testing::ui
