/*
 * Hands one shared environment to each service's registration function in turn. Some of these,
 * such as addReportService, also create tables, so the database must be usable beforehand, and the
 * environment must outlive the registered handlers.
 */
#include "services/services.h"

#include "services/telemetry.h"

namespace pandrel::devserver {

void addAllServices(ServiceEnvironment& environment) {
  addAuthService(environment);
  addDeviceService(environment);
  addPairingService(environment);
  addSyncSnapshotService(environment);
  addSyncCatchUpService(environment);
  addKeyService(environment);
  addOnboardingRunService(environment);
  addReportService(environment);
  addAnonymousMetricService(environment);
  addJourneyService(environment);
  addInstallAttributionService(environment);
  addPushIdentityService(environment);
}

}  // namespace pandrel::devserver
