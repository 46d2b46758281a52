// The stamp accessory window's content: the row placed 112 points down and centred at stamp scale
// 0.92, scaled by the fade's accessory scale unless motion is reduced; shown without statistics too.
#include <QQuickItem>
#include <gtest/gtest.h>

#include "screens_test_support.h"
#include "testing/ui/qml_window.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::stamps {
namespace {

using pandrel::screens::testing::itemsNamed;
using pandrel::testing::ui::UiHarness;

struct AccessoryWindow : pandrel::testing::ui::QmlWindow {
  AccessoryWindow()
      : QmlWindow("import QtQuick\nimport Pandrel.Stamps\nOnboardingStampAccessoryView {}", QSize(900, 620)) {
    row = itemsNamed(root.get(), QStringLiteral("accessoryStampRow")).front();
  }
  QQuickItem* row = nullptr;
};

TEST(OnboardingStampAccessoryView, PlacesTheRowAndScalesItByTheFadeUnlessMotionIsReduced) {
  UiHarness::instance();
  AccessoryWindow scene;
  ASSERT_NE(scene.row, nullptr);
  EXPECT_EQ(scene.row->y(), 112);
  EXPECT_GT(scene.row->width(), 0);  // shown without statistics too
  EXPECT_NEAR(scene.row->x() + scene.row->width() / 2, 450, 0.5);
  EXPECT_EQ(scene.row->property("stampScale").toDouble(), 0.92);
  EXPECT_EQ(scene.row->transformOrigin(), QQuickItem::Center);

  EXPECT_EQ(scene.row->scale(), 1.0);
  scene.root->setProperty("accessoryScale", 0.94);  // alone, it rescales the row
  EXPECT_DOUBLE_EQ(scene.row->scale(), 0.94);
  scene.root->setProperty("reduceMotion", true);
  EXPECT_EQ(scene.row->scale(), 1.0);
  scene.root->setProperty("accessoryScale", 0.97);
  EXPECT_EQ(scene.row->scale(), 1.0);
}

}  // namespace
}  // namespace pandrel::screens::stamps
