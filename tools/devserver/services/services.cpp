#include "services/services.h"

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
}

}  // namespace pandrel::devserver
