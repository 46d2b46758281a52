// The world of the whole-onboarding UI tests, with the services built as the application builds them:
// the real coordinator of a private home (its Full Disk Access monitor, settings file, guide panel,
// stage reporter, deck store and statistics), the real sync run controller and run body, the Mac's
// authentication manager and the stand-in service over real sockets with its simulated phone. Its
// driving loop serves what other threads post to the main queue and moves virtual time, for the
// program's clock and for Qt Quick's animations, a frame at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/auth_manager.h"
#include "account/mac_pairing_view_model.h"
#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "onboarding/onboarding_coordinator_test_support.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "sync/sync_run_real_body_test_support.h"
#include "sync/upload_test_server.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::testing {

class OnboardingFlowWorld {
 public:
  OnboardingFlowWorld() {
    syncRunController = syncrun::testing::makeRealBodyRunController(world.monitor);
    coordinator = world.makeCoordinator(
        [this](onboarding::OnboardingCoordinator::Dependencies& d) { d.syncRunController = syncRunController; });

    account::AuthManager::Dependencies a;
    a.baseURL = core::ServerConfiguration::baseURL();
    a.session = core::sharedURLSession();
    a.mainQueue = world.main;
    a.authenticationChanged = [] {};
    a.resetForLogout = [] {};
    auth = account::AuthManager::create(std::move(a));
  }

  // Stops the pairings' polling and the first sync, and puts the Mac's session back for the next
  // test of the program.
  ~OnboardingFlowWorld() {
    for (const auto& viewModel : pairingViewModels) {
      const auto polling = viewModel->pollingTask();
      polling.cancel();
      for (int i = 0; i < 500 && !polling.isFinished(); ++i) world.main->waitAndRun(std::chrono::milliseconds(10));
    }
    pairingViewModels.clear();
    syncing.reset();
    while (syncRunController->syncInFlight()) drive(std::chrono::milliseconds(50));
    syncRunController->sessionStore().queue().sync([] {});
    drive(std::chrono::milliseconds(100));
    auth.reset();
    service.signInMac();
  }
  OnboardingFlowWorld(const OnboardingFlowWorld&) = delete;
  OnboardingFlowWorld& operator=(const OnboardingFlowWorld&) = delete;

  // One frame of the harness's clock; the world's clock moves `worldFrame` (every timer due on the
  // way fires in turn), or on to its next timer (at most 2 s) when that lies further. The probes,
  // the statistics and deck work and the main queue run.
  void frame() {
    const runtime::Duration step = runtime::durationFromSeconds(1.0 / 60);
    runtime::Duration worldStep = worldFrame;
    if (const auto next = world.clock->nextTimerAt()) {
      worldStep = std::clamp(*next - world.clock->now(), worldFrame, runtime::Duration(std::chrono::seconds(2)));
    }
    world.clock->advance(worldStep);
    settle();
    ui.advance(step);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void settle() {
    for (int round = 0; round < 4; ++round) {
      world.probes->runUntilIdle();
      world.pool.runAll();
      world.main->runUntilIdle();
    }
  }
  // Serves what other threads post to the main queue and moves virtual time a frame whenever
  // nothing arrives, until `done` holds or a minute of real time has passed.
  bool driveUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ui.processEvents();
      if (world.main->waitAndRun(std::chrono::milliseconds(10))) continue;
      frame();
    }
    ui.processEvents();
    return true;
  }
  void drive(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    driveUntil([&] { return std::chrono::steady_clock::now() > until; });
  }

  // A call of the stand-in's control surface (the simulated phone, faults).
  nlohmann::json control(const std::string& path, const nlohmann::json& body) {
    connect::HTTPRequest request;
    request.url = service.server().baseURL() + "/_control/" + path;
    request.method = "POST";
    request.headers["Content-Type"] = {"application/json"};
    request.body = body.dump();
    const connect::HTTPResponse response = http->perform(request, {});
    EXPECT_EQ(response.statusCode, 200) << path;
    const std::string text(response.body.begin(), response.body.end());
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

  pandrel::testing::ui::UiHarness& ui = pandrel::testing::ui::UiHarness::instance();
  // Before the world: the world's keychain, empty, is the one pairing signs the Mac in to.
  syncrun::testing::UploadTestServer& service = syncrun::testing::UploadTestServer::shared();
  onboarding::testing::CoordinatorWorld world;
  std::shared_ptr<connect::HTTPClient> http = std::make_shared<connect::CurlHTTPClient>();
  std::shared_ptr<syncrun::SyncRunController> syncRunController;
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator;
  std::shared_ptr<account::AuthManager> auth;
  // What the screens were built with, kept by the test's makers: the pairings' view models (their
  // polling is stopped at the end) and the latest first-sync view model.
  std::vector<std::shared_ptr<account::MacPairingViewModel>> pairingViewModels;
  std::shared_ptr<onboarding::OnboardingSyncingViewModel> syncing;
  runtime::Duration worldFrame = runtime::durationFromSeconds(1.0 / 60);
};

}  // namespace pandrel::screens::testing
