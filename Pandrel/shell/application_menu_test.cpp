// The application menu over a window, rendered under X: "Check for Updates..." only with a
// configured updater, enabled while its backend allows a check, and the checks it asks for.
#include "application_menu.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>

#include "devserver_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "software_updater.h"
#include "sync/full_disk_access_monitor.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_run_controller.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

// Makes no real check: the test sets canCheck by hand and reads from `checks` how many requests
// came through the updater.
class MenuTestUpdaterBackend final : public UpdaterBackend {
 public:
  void startUpdater() override {}
  void checkForUpdates() override { ++checks; }
  runtime::Publisher<bool> canCheckForUpdates() const override { return canCheck.publisher(); }

  runtime::Observable<bool> canCheck{false};
  int checks = 0;
};

// The items named `name` under `item` in the visual tree (the menu's item is a visual child of the
// window's content, not an object child).
void collectMenuTestItems(QQuickItem* item, const QString& name, std::vector<QQuickItem*>& out) {
  // Goes depth first and also descends into items that match. Results are appended to `out`, which
  // is not emptied first, and hidden items are included.
  for (QQuickItem* child : item->childItems()) {
    if (child->objectName() == name) out.push_back(child);
    collectMenuTestItems(child, name, out);
  }
}

class ApplicationMenuTest : public ::testing::Test {
 protected:
  // The updater needs a controller, so this one is built with a run that does nothing.
  ApplicationMenuTest() {
    syncrun::SyncRunController::Dependencies d;
    d.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
    d.queue = syncQueue_;
    d.fullDiskAccessMonitor = syncrun::FullDiskAccessMonitor::create(folder_.path(), probes_);
    d.sessionStore = syncrun::SyncBootstrapSessionStore::create(folder_.path() / "uploads");
    d.captureJourneySession = [] { return std::nullopt; };
    d.acquireRunLock = [] { return syncrun::SyncRunLock::Attempt{}; };
    controller_ = syncrun::SyncRunController::create(std::move(d));
    view_.resize(480, 320);
    view_.setColor(Qt::black);
  }
  // Queued work is run while the members it may use still exist. The main queue comes last because
  // work on the other two may post to it.
  ~ApplicationMenuTest() override {
    probes_->runUntilIdle();
    syncQueue_->runUntilIdle();
    main_->runUntilIdle();
  }

  // An updater configured with a feed and a key, over the test's backend.
  std::shared_ptr<SoftwareUpdater> configuredUpdater() {
    // Set only around create(), so that the setting does not leak into other tests. Nothing is
    // fetched from the address, as the backend is the test's own.
    setenv(std::string(kUpdateFeedURLSetting).c_str(), "http://127.0.0.1:9/appcast.xml", 1);
    const AppInfo bundle = AppInfo::fromPropertyList(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>CFBundleVersion</key><string>1</string><key>PandrelUpdatePublicEDKey</key>"
        "<string>11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=</string></dict></plist>");
    auto updater = SoftwareUpdater::create(bundle, controller_, [this](const UpdaterConfiguration&, UpdaterDelegate&) {
      auto backend = std::make_shared<MenuTestUpdaterBackend>();
      // A plain pointer into the backend handed to the updater; it is valid only while that
      // backend lives, so the test has to hold on to the returned updater.
      backend_ = backend.get();
      return backend;
    });
    unsetenv(std::string(kUpdateFeedURLSetting).c_str());
    main_->runUntilIdle();
    return updater;
  }

  // Opens the menu with a right click and returns its items that are shown.
  std::vector<QQuickItem*> openMenu() {
    // An open menu closes on a press outside it first.
    std::vector<QQuickItem*> panels;
    collectMenuTestItems(view_.contentItem(), QStringLiteral("applicationMenuPanel"), panels);
    QQuickItem* panel = panels.empty() ? nullptr : panels.front();
    if (panel && panel->isVisible()) {
      // The view is 480 by 320 and the menu opens at (60, 60), so a press at (470, 310), close to
      // the opposite corner, falls outside the panel.
      QTest::mouseClick(&view_, Qt::LeftButton, Qt::NoModifier, QPoint(470, 310));
      harness_.processEvents();
      EXPECT_FALSE(panel->isVisible());
    }
    QTest::mouseClick(&view_, Qt::RightButton, Qt::NoModifier, QPoint(60, 60));
    harness_.processEvents();
    harness_.grab(view_);  // lays the panel's items out now
    std::vector<QQuickItem*> items;
    collectMenuTestItems(view_.contentItem(), QStringLiteral("applicationMenuItem"), items);
    std::vector<QQuickItem*> shown;
    for (QQuickItem* item : items) {
      // isVisible() is also false when a parent is hidden, so the items of a closed panel are left
      // out.
      if (item->isVisible()) shown.push_back(item);
    }
    return shown;
  }
  void clickMenuItem(QQuickItem& item) {
    // Maps the item's middle to window coordinates: an item 200 wide and 30 high placed at (60,
    // 60) is clicked at (160, 75).
    const QPointF center = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    QTest::mouseClick(&view_, Qt::LeftButton, Qt::NoModifier, center.toPoint());
    harness_.processEvents();
  }
  // A missing entry gives an empty string, which equals none of the titles looked for.
  static QString titleOf(QQuickItem* item) { return item->property("modelData").toMap().value("title").toString(); }
  // The shown item titled "Check for Updates...", or null.
  static QQuickItem* updateItemOf(const std::vector<QQuickItem*>& items) {
    for (QQuickItem* item : items) {
      if (titleOf(item) == QLatin1String(ApplicationMenu::kCheckForUpdatesTitle)) return item;
    }
    return nullptr;
  }

  testing::ui::UiHarness& harness_ = testing::ui::UiHarness::instance();  // the application, before the view
  devserver::TemporaryFolder folder_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_, "main");
  std::shared_ptr<runtime::ManualQueue> syncQueue_ = std::make_shared<runtime::ManualQueue>(clock_, "sync-run");
  // Runs on a clock of its own, so moving clock_ does not affect the probes.
  std::shared_ptr<runtime::ManualQueue> probes_ =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "fda");
  // Stands before the controller and the view, so the main queue is in force when they are made
  // and until both are destroyed.
  runtime::ScopedMainQueue scoped_{main_};
  std::shared_ptr<syncrun::SyncRunController> controller_;
  // Null until configuredUpdater() has run.
  MenuTestUpdaterBackend* backend_ = nullptr;
  QQuickView view_;
};

TEST_F(ApplicationMenuTest, WithoutAConfiguredUpdaterOnlyQuitIsOffered) {
  ASSERT_TRUE(harness_.showAndExpose(view_));
  // A null updater and one created without settings or a backend factory must look the same. Each
  // menu is destroyed at the end of its round and takes its item along, so the second round again
  // finds exactly one item.
  for (std::shared_ptr<SoftwareUpdater> updater :
       {std::shared_ptr<SoftwareUpdater>(), SoftwareUpdater::create(AppInfo(), controller_, nullptr)}) {
    ApplicationMenu menu(updater, view_);
    EXPECT_FALSE(menu.updatesConfigured());
    const auto items = openMenu();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(titleOf(items[0]), QStringLiteral("Quit ") + QGuiApplication::applicationDisplayName());
  }
}

TEST_F(ApplicationMenuTest, CheckForUpdatesFollowsWhetherACheckIsPossible) {
  ASSERT_TRUE(harness_.showAndExpose(view_));
  const auto updater = configuredUpdater();
  ASSERT_NE(backend_, nullptr);
  ApplicationMenu menu(updater, view_);
  EXPECT_TRUE(menu.updatesConfigured());
  auto items = openMenu();
  ASSERT_EQ(items.size(), 2u);
  QQuickItem* check = updateItemOf(items);
  ASSERT_NE(check, nullptr);
  EXPECT_LT(check->opacity(), 0.5);  // no check possible yet: shown disabled
  // The click lands on the disabled item and must not reach the backend. openMenu() later copes
  // with the panel being open or closed.
  clickMenuItem(*check);
  EXPECT_EQ(backend_->checks, 0);

  backend_->canCheck.set(true);
  // The menu observes the state on the main queue, so the new value arrives only once that queue
  // has run.
  main_->runUntilIdle();
  EXPECT_TRUE(menu.canCheckForUpdates());
  // The items are collected anew instead of relying on the pointers from the first opening.
  items = openMenu();
  ASSERT_EQ(items.size(), 2u);
  check = updateItemOf(items);
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->opacity(), 1.0);
  clickMenuItem(*check);
  // Exactly one: the click on the disabled item added nothing, and the enabled one asks once.
  EXPECT_EQ(backend_->checks, 1);
}

}  // namespace
}  // namespace pandrel::shell
