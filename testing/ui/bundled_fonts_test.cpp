// The harness draws text in the bundled family, in QML and with QPainter, even where fontconfig's own
// default is another family: this process's fontconfig knows only DejaVu Serif (and prefers it for
// every generic family), so DejaVu Sans can come from the bundled faces alone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRawFont>
#include <gtest/gtest.h>

#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::testing::ui {
namespace {

// The QML source below repeats this text literally, while the expected widths are measured from
// this constant, so the two have to change together.
constexpr const char* kText = "Pandrel keeps your messages";
// The widths expected of the bundled faces are measured from the font files in this folder, and
// the serif font of the private configuration is copied from it.
const std::filesystem::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Before the harness makes the application (and fontconfig reads its configuration).
class SerifOnlyFontconfig : public ::testing::Environment {
 public:
  // googletest runs this before the first test, so the variable is in place by the time a test
  // first calls UiHarness::instance().
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("pandrel-fonts-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "fonts");
    std::filesystem::copy_file(kDejaVu / "DejaVuSerif.ttf", folder / "fonts" / "DejaVuSerif.ttf",
                               std::filesystem::copy_options::overwrite_existing);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // fontconfig is pointed at it. The cache goes in the same folder, and TearDown removes it with
    // the rest.
    std::ofstream(folder / "fonts.conf") << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>" << (folder / "fonts").string()
                                         << "</dir>\n  <cachedir>" << (folder / "cache").string() << "</cachedir>\n"
                                         << "  <alias><family>sans-serif</family><prefer><family>DejaVu Serif</family>"
                                            "</prefer></alias>\n</fontconfig>\n";
    // The final 1 replaces a value inherited from the environment, which would otherwise bring
    // other fonts back in.
    setenv("FONTCONFIG_FILE", (folder / "fonts.conf").c_str(), 1);
    folder_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

 private:
  std::filesystem::path folder_;
};
// Initialised before main runs, which registers the environment in time. googletest takes
// ownership of the object and deletes it.
[[maybe_unused]] auto* const kFontconfig = ::testing::AddGlobalTestEnvironment(new SerifOnlyFontconfig);

// The width of `text` set in the face stored at `file`, at `pixelSize`: what the bundled face gives.
double advanceInFace(const std::filesystem::path& file, double pixelSize, const QString& text) {
  // Reads the font file directly, past fontconfig and the application's fonts, so the measure does
  // not depend on the font matching under test.
  QFile font(QString::fromStdString(file.string()));
  EXPECT_TRUE(font.open(QIODevice::ReadOnly));
  const QRawFont raw(font.readAll(), pixelSize);
  double width = 0;
  // Adds each glyph's own advance without kerning between pairs, so laid-out text can differ
  // slightly and callers compare with a tolerance.
  for (const QPointF& advance : raw.advancesForGlyphIndexes(raw.glyphIndexesForString(text))) width += advance.x();
  return width;
}

// The columns holding ink (darker than mid-grey) in a light image.
std::pair<int, int> inkColumns(const QImage& image) {
  // Without ink these values stay, and the caller's last - first + 1 becomes minus the width: -1 -
  // 400 + 1 = -400 for a 400 pixel image, which fails the width check.
  int first = image.width(), last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qGray(image.pixel(x, y)) < 128) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

// A face to test: the weight to ask for, the file that gives its expected width, and the style
// name Qt must report for it.
struct FaceCase {
  bool bold;
  const char* file;
  const char* style;
};
const FaceCase kFaces[] = {{false, "DejaVuSans.ttf", "Book"}, {true, "DejaVuSans-Bold.ttf", "Bold"}};

// The control for the other two tests: if the generic family already led to DejaVu Sans here, they
// would pass without the bundled faces.
TEST(BundledFonts, FontconfigOwnDefaultIsAnotherFamily) {
  UiHarness::instance();
  EXPECT_EQ(QFontInfo(QFont(QStringLiteral("sans-serif"))).family(), QStringLiteral("DejaVu Serif"));
}

TEST(BundledFonts, QPainterTextUsesTheBundledFaces) {
  UiHarness::instance();
  for (const FaceCase& face : kFaces) {
    SCOPED_TRACE(face.file);
    QImage image(400, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font = painter.font();  // the application's default, as for any text that names no family
    font.setPixelSize(16);
    font.setBold(face.bold);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(4, 28), QString::fromLatin1(kText));
    painter.end();

    // QRawFont stands for the physical face chosen after matching, where QFont would only repeat
    // the family that was asked for.
    const QRawFont used = QRawFont::fromFont(font);
    EXPECT_EQ(used.familyName(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(used.styleName(), QString::fromLatin1(face.style));
    const double expected = advanceInFace(kDejaVu / face.file, 16, QString::fromLatin1(kText));
    EXPECT_NEAR(QFontMetricsF(font).horizontalAdvance(QString::fromLatin1(kText)), expected, 3.0);
    const auto [first, last] = inkColumns(image);
    // Both columns are inclusive, hence the + 1: ink from column 5 to column 9 is 5 columns wide.
    EXPECT_NEAR(last - first + 1, expected, 8.0);  // ink, without the side bearings
  }
}

TEST(BundledFonts, QmlTextUsesTheBundledFaces) {
  // The harness comes before the engine and the window, which need the application it makes.
  UiHarness& ui = UiHarness::instance();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    Rectangle {
      color: "white"
      Text { objectName: "regular"; x: 4; y: 4; text: "Pandrel keeps your messages"; font.pixelSize: 16 }
      Text { objectName: "bold"; x: 4; y: 34; text: "Pandrel keeps your messages"; font.pixelSize: 16; font.bold: true }
    })", QUrl());
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
  ASSERT_TRUE(root) << component.errorString().toStdString();
  QQuickWindow window;
  window.resize(300, 60);
  // This sets only the visual parent; the unique_ptr still owns the item.
  root->setParentItem(window.contentItem());
  root->setSize(QSizeF(300, 60));
  ASSERT_TRUE(ui.showAndExpose(window));
  const QImage image = ui.grab(window);

  for (const FaceCase& face : kFaces) {
    SCOPED_TRACE(face.file);
    auto* text = root->findChild<QQuickItem*>(face.bold ? "bold" : "regular");
    ASSERT_NE(text, nullptr);
    // The QML names no family, so this is the default the item took over; the two checks after it
    // look at the face really used.
    EXPECT_EQ(text->property("font").value<QFont>().family(), QStringLiteral("DejaVu Sans"));
    const QFont font = text->property("font").value<QFont>();
    EXPECT_EQ(QRawFont::fromFont(font).familyName(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(QRawFont::fromFont(font).styleName(), QString::fromLatin1(face.style));
    const double expected = advanceInFace(kDejaVu / face.file, 16, QString::fromLatin1(kText));
    EXPECT_NEAR(text->property("contentWidth").toDouble(), expected, 3.0);
    // Must equal the y of the item in the QML source. The 24 rows cut out below are 4 to 27 for
    // the regular text and 34 to 57 for the bold one, so neither slice holds ink of the other.
    const int top = face.bold ? 34 : 4;
    const auto [first, last] = inkColumns(image.copy(0, top, 300, 24));
    EXPECT_NEAR(last - first + 1, expected, 8.0);  // ink, without the side bearings
  }
}

}  // namespace
}  // namespace pandrel::testing::ui
