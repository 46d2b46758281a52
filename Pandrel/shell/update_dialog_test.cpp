// The update dialog rendered under X: what it says for each outcome, and its buttons.
#include "update_dialog.h"

#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "testing/ui/plain_text_probe.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

using testing::ui::UiHarness;

// Searches all descendants by objectName and gives null when none matches.
QQuickItem* child(QQuickView& view, const char* name) {
  return view.rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name));
}

// Clicks the middle of the item, mapped from the item's own coordinates to the scene's, which are
// the ones the view takes. Events are processed before returning, so callers can check the effects
// at once.
void click(QQuickView& view, QQuickItem& item) {
  const QPointF center = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
  QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, center.toPoint());
  UiHarness::instance().processEvents();
}

TEST(UpdateDialog, AReadyUpdateOffersToInstallAndRelaunch) {
  UiHarness& harness = UiHarness::instance();
  UpdateDialog dialog;
  int installs = 0;
  dialog.present({UserUpdateCheckResult::Kind::ready, UpdateDescription{"2.0", "200"}}, "0.1.0", [&] { ++installs; });
  QQuickView& view = *dialog.window();
  ASSERT_TRUE(harness.showAndExpose(view));
  EXPECT_EQ(child(view, "heading")->property("text").toString(), QStringLiteral("Pandrel 2.0 is ready to install"));
  QQuickItem* install = child(view, "installButton");
  // Stops the test here when the name is not found, before the pointer is used.
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(install->isVisible());
  EXPECT_EQ(child(view, "laterButton")->property("title").toString(), QStringLiteral("Later"));
  const QImage image = harness.grab(view);
  // The view takes its size from the QML root, so another size here means the dialog's own
  // dimensions changed.
  EXPECT_EQ(image.size(), QSize(440, 168));

  click(view, *install);
  EXPECT_EQ(installs, 1);
  // The view is closed but not destroyed by the click, so the reference is still valid.
  EXPECT_FALSE(view.isVisible());
}

TEST(UpdateDialog, UpToDateAndFailedChecksOnlySaySo) {
  UiHarness& harness = UiHarness::instance();
  UpdateDialog dialog;
  int installs = 0;
  // A callback is passed although this outcome offers no installation; the count checked at the
  // end shows that it was dropped.
  dialog.present({UserUpdateCheckResult::Kind::upToDate, std::nullopt}, "0.1.0", [&] { ++installs; });
  QQuickView& view = *dialog.window();
  ASSERT_TRUE(harness.showAndExpose(view));
  EXPECT_EQ(child(view, "heading")->property("text").toString(), QStringLiteral("You're up to date"));
  EXPECT_EQ(child(view, "message")->property("text").toString(),
            QStringLiteral("Pandrel 0.1.0 is the newest version available."));
  EXPECT_FALSE(child(view, "installButton")->isVisible());
  QQuickItem* ok = child(view, "laterButton");
  EXPECT_EQ(ok->property("title").toString(), QStringLiteral("OK"));
  click(view, *ok);
  EXPECT_FALSE(view.isVisible());

  // Presenting again on the same dialog reuses the closed view, so `view` still refers to the
  // window being shown.
  dialog.present({UserUpdateCheckResult::Kind::failed, std::nullopt}, "0.1.0", [&] { ++installs; });
  ASSERT_TRUE(harness.showAndExpose(view));
  EXPECT_EQ(child(view, "heading")->property("text").toString(), QStringLiteral("Couldn't check for updates"));
  EXPECT_EQ(installs, 0);
}

// The version text comes from the feed, which nobody signs: markup in it shows as the characters it is,
// never as styles or pictures fetched from an address.
TEST(UpdateDialog, TheFeedsVersionTextShowsLiterally) {
  UiHarness& harness = UiHarness::instance();
  UpdateDialog dialog;
  // Read as markup, the first text would change the font and the second would make room for a 300
  // by 300 picture. One dialog shows both in turn.
  for (const std::string version : {"<font size=\"7\"><b>2.0</b></font>",
                                    "2.0<img src=\"http://127.0.0.1:9/x.png\" width=\"300\" height=\"300\">"}) {
    dialog.present({UserUpdateCheckResult::Kind::ready, UpdateDescription{version, "200"}}, "0.1.0", [] {});
    QQuickView& view = *dialog.window();
    ASSERT_TRUE(harness.showAndExpose(view));
    QQuickItem* heading = child(view, "heading");
    // The property holds the same characters however they are drawn, so this comparison cannot
    // tell markup from plain text; the probe on the rendered item decides that.
    EXPECT_EQ(heading->property("text").toString(), QString::fromStdString("Pandrel " + version + " is ready to install"));
    EXPECT_TRUE(testing::ui::showsPlainTextLines(*heading))
        << version << ": " << heading->property("contentHeight").toReal() << " high in "
        << heading->property("lineCount").toInt() << " lines";
  }
}

}  // namespace
}  // namespace pandrel::shell
