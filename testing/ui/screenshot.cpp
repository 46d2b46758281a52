/*
 * Decides whether two images match by the share of pixels that differ beyond a tolerance, and
 * measures single images by colour, luminance and connected groups. matchesReference brings the
 * grab to one pixel format, then either rewrites the reference or loads it and checks its
 * presence, its size and the differing share, in that order. The actual and difference pictures
 * are left on disk only when a check fails. One per-pixel test serves both the share and the red
 * marks, so the number and the picture agree.
 */
#include "testing/ui/screenshot.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

#include <QPainter>

namespace pandrel::testing::ui {

namespace {

// The limit itself still counts as equal: with perChannel 6, a channel off by 6 passes and one off
// by 7 differs. Alpha counts like the colours.
bool channelsDiffer(QRgb a, QRgb b, int perChannel) {
  return std::abs(qRed(a) - qRed(b)) > perChannel || std::abs(qGreen(a) - qGreen(b)) > perChannel ||
         std::abs(qBlue(a) - qBlue(b)) > perChannel || std::abs(qAlpha(a) - qAlpha(b)) > perChannel;
}

// The weights add up to 1, so a grey keeps its value: (100, 100, 100) gives 100.
double luminance(QRgb c) { return 0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c); }

std::filesystem::path artifactsFolder() {
  // A variable that is set but empty counts as unset.
  if (const char* folder = std::getenv("PANDREL_UI_ARTIFACTS"); folder && *folder) return folder;
  return std::filesystem::temp_directory_path() / "pandrel-ui";
}

// Both images must have the same size, because pixels of both are read at the reference's
// coordinates; matchesReference checks that first.
QImage differenceImage(const QImage& actual, const QImage& reference, int perChannel) {
  QImage diff = reference.convertToFormat(QImage::Format_RGB32);
  {
    // The block ends the painter before setPixel writes to the same image. Black at alpha 160
    // leaves 95 of 255, so a white reference turns dark grey and the red marks stand out.
    QPainter dim(&diff);
    dim.fillRect(diff.rect(), QColor(0, 0, 0, 160));
  }
  for (int y = 0; y < diff.height(); ++y) {
    for (int x = 0; x < diff.width(); ++x) {
      if (channelsDiffer(actual.pixel(x, y), reference.pixel(x, y), perChannel)) diff.setPixel(x, y, qRgb(255, 0, 0));
    }
  }
  return diff;
}

}  // namespace

double differingShare(const QImage& a, const QImage& b, int perChannel) {
  // Also keeps the division below from meeting zero pixels; two null images therefore count as
  // wholly different.
  if (a.size() != b.size() || a.isNull()) return 1.0;
  // In this format each scan line is an array of QRgb, which the casts below rely on.
  const QImage ia = a.convertToFormat(QImage::Format_ARGB32);
  const QImage ib = b.convertToFormat(QImage::Format_ARGB32);
  long differing = 0;
  for (int y = 0; y < ia.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(ia.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(ib.constScanLine(y));
    for (int x = 0; x < ia.width(); ++x) differing += channelsDiffer(ra[x], rb[x], perChannel) ? 1 : 0;
  }
  return static_cast<double>(differing) / (static_cast<double>(ia.width()) * ia.height());
}

::testing::AssertionResult matchesReference(const QImage& actualImage, const std::string& referencePath,
                                            ImageTolerance tolerance) {
  const QImage actual = actualImage.convertToFormat(QImage::Format_ARGB32);
  // Only the exact value 1 switches to writing. Nothing is compared then, so success says nothing
  // about a match.
  if (const char* update = std::getenv("PANDREL_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(referencePath).parent_path());
    if (!actual.save(QString::fromStdString(referencePath), "PNG")) {
      return ::testing::AssertionFailure() << "could not write the reference " << referencePath;
    }
    return ::testing::AssertionSuccess() << "reference rewritten: " << referencePath;
  }

  // A missing or unreadable file gives a null image, which the conversion keeps null for the check
  // below.
  const QImage reference = QImage(QString::fromStdString(referencePath)).convertToFormat(QImage::Format_ARGB32);
  const std::string name = std::filesystem::path(referencePath).stem().string();
  // The folder is made only when there is something to leave in it.
  const std::filesystem::path folder = artifactsFolder();
  const std::filesystem::path actualPath = folder / (name + ".actual.png");
  // An error in making the folder is swallowed, so the test gets the assertion failure and not an
  // exception.
  auto keepActual = [&] {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    actual.save(QString::fromStdString(actualPath.string()), "PNG");
  };

  if (reference.isNull()) {
    keepActual();
    return ::testing::AssertionFailure() << "no reference image at " << referencePath << " (actual image: "
                                         << actualPath.string() << "; PANDREL_UPDATE_REFERENCES=1 writes it)";
  }
  // Has to come before the share, which would only report 100 %, and before differenceImage, which
  // needs equal sizes.
  if (reference.size() != actual.size()) {
    keepActual();
    return ::testing::AssertionFailure() << "size " << actual.width() << "x" << actual.height() << " differs from the reference's "
                                         << reference.width() << "x" << reference.height() << " (actual image: "
                                         << actualPath.string() << ")";
  }
  const double share = differingShare(actual, reference, tolerance.perChannel);
  // The limit is inclusive: 40 differing pixels of 200x100 give 0.002, which the default tolerance
  // accepts, while 41 fail.
  if (share <= tolerance.maxDifferingShare) return ::testing::AssertionSuccess();

  const std::filesystem::path diffPath = folder / (name + ".diff.png");
  keepActual();
  differenceImage(actual, reference, tolerance.perChannel).save(QString::fromStdString(diffPath.string()), "PNG");
  return ::testing::AssertionFailure() << share * 100 << "% of the pixels differ from " << referencePath
                                       << " by more than " << tolerance.perChannel << " per channel (allowed "
                                       << tolerance.maxDifferingShare * 100 << "%); actual: " << actualPath.string()
                                       << ", difference: " << diffPath.string();
}

QColor colorAt(const QImage& image, int x, int y) { return QColor::fromRgba(image.pixel(x, y)); }

RegionStats regionStats(const QImage& image, QRect region) {
  // A region partly outside is cut: (90, 90, 20x20) on a 100x100 image leaves 10x10 pixels. One
  // wholly outside leaves none and returns zeros, not the whole image.
  const QRect area = region.isEmpty() ? image.rect() : region.intersected(image.rect());
  RegionStats stats;
  if (area.isEmpty()) return stats;
  double sumR = 0, sumG = 0, sumB = 0, sumL = 0, sumL2 = 0;
  double minL = 1e9, maxL = -1e9;
  std::set<QRgb> colors;
  // QRect's bottom() and right() are the last row and column inside, hence <=.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QRgb c = image.pixel(x, y);
      const double l = luminance(c);
      sumR += qRed(c);
      sumG += qGreen(c);
      sumB += qBlue(c);
      sumL += l;
      sumL2 += l * l;
      minL = std::min(minL, l);
      maxL = std::max(maxL, l);
      // Alpha is forced to opaque, so colours differing only in alpha count once. The cap bounds
      // the memory, and distinctColors stops at 100000.
      if (colors.size() < 100000) colors.insert(c | 0xff000000u);
    }
  }
  const double n = static_cast<double>(area.width()) * area.height();
  stats.meanRed = sumR / n;
  stats.meanGreen = sumG / n;
  stats.meanBlue = sumB / n;
  stats.meanLuminance = sumL / n;
  stats.minLuminance = minL;
  stats.maxLuminance = maxL;
  // Mean of the squares minus square of the mean: luminances 0 and 200 give 20000 - 10000, so a
  // deviation of 100. Rounding can push a flat region just below zero, which max catches before
  // the root.
  stats.luminanceDeviation = std::sqrt(std::max(0.0, sumL2 / n - stats.meanLuminance * stats.meanLuminance));
  stats.distinctColors = static_cast<int>(colors.size());
  return stats;
}

// Scans for a pixel not yet seen that satisfies `inside`, then floods its group with an explicit
// stack, so a large group cannot exhaust the call stack. Pixels are numbered y * w + x.
int blobCount(const QImage& image, const std::function<bool(QRgb)>& inside, int minPixels) {
  const int w = image.width();
  const int h = image.height();
  std::vector<char> seen(static_cast<std::size_t>(w) * h, 0);
  std::vector<int> stack;
  int blobs = 0;
  for (int start = 0; start < w * h; ++start) {
    if (seen[start] || !inside(image.pixel(start % w, start / w))) continue;
    int size = 0;
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      ++size;
      const int x = at % w;
      const int y = at / w;
      const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& n : neighbours) {
        // Checked on the coordinates, before the index: with w = 10, x = -1 in row 2 would become
        // 19, the last pixel of row 1, and join groups across the edge.
        if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h) continue;
        const int index = n[1] * w + n[0];
        if (seen[index] || !inside(image.pixel(n[0], n[1]))) continue;
        // Marked when pushed, not when popped, so a pixel with several neighbours in the group
        // enters the stack once and size stays exact.
        seen[index] = 1;
        stack.push_back(index);
      }
    }
    if (size >= minPixels) ++blobs;
  }
  return blobs;
}

}  // namespace pandrel::testing::ui
