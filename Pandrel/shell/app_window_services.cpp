/*
 * Connects the signed-in identity to crash reporting and analytics. The standard binding supplies
 * two functions that forward to the crash reporter's scope and to ProductAnalytics, and the
 * constructor stores whichever binding it is given. startIdentityObservation then subscribes to
 * the AuthManager's two id publishers and passes what arrives through that binding, so nothing is
 * bound before it is called.
 */
#include "app_window_services.h"

#include <utility>

#include "analytics/product_analytics.h"
#include "core/crash/crash_reporter.h"
#include "core/log_hash.h"
#include "crash_reporting.h"
#include "runtime/observable.h"

namespace pandrel::shell {

IdentityBinding IdentityBinding::standard() {
  IdentityBinding binding;
  binding.bindCrashReporting = [](const std::optional<std::string>& accountId,
                                  const std::optional<std::string>& deviceIdHash) {
    crash::CrashReporter::shared().configureScope(
        [&](crash::CrashScope& scope) { bindCrashReportingIdentity(scope, accountId, deviceIdHash); });
  };
  binding.identifyAnalytics = [](const std::optional<std::string>& userId, const std::optional<std::string>& deviceId) {
    analytics::ProductAnalytics::identify(userId, deviceId);
  };
  return binding;
}

AppWindowServices::AppWindowServices(std::shared_ptr<account::AuthManager> authManager,
                                     std::shared_ptr<syncrun::SyncRunController> syncRunController,
                                     std::shared_ptr<SoftwareUpdater> softwareUpdater, IdentityBinding identityBinding)
    : authManager_(std::move(authManager)),
      syncRunController_(std::move(syncRunController)),
      softwareUpdater_(std::move(softwareUpdater)),
      identityBinding_(std::move(identityBinding)) {}

void AppWindowServices::startIdentityObservation() {
  using Identity = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The sink gets its own copy, so the callback never reaches back into this object through
  // `this`.
  const IdentityBinding binding = identityBinding_;
  crashReportingIdentityObservation_ =
      runtime::combineLatest(authManager_->userId().publisher(), authManager_->deviceId().publisher())
          .sink([binding](const Identity& identity) {
            const auto& [userId, deviceId] = identity;
            // An absent id is passed on as none rather than dereferenced; the views point into the
            // received pair, which outlives these calls.
            const auto accountId = nonEmptyTrimmed(userId ? std::optional<std::string_view>(*userId) : std::nullopt);
            const auto deviceIdHash =
                LogHash::hashNonempty(deviceId ? std::optional<std::string_view>(*deviceId) : std::nullopt);
            // Either function may be left empty, as in `IdentityBinding{}`; calling an empty
            // std::function would throw.
            if (binding.bindCrashReporting) binding.bindCrashReporting(accountId, deviceIdHash);
            if (binding.identifyAnalytics) binding.identifyAnalytics(userId, deviceId);
          });
}

}  // namespace pandrel::shell
