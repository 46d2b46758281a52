// The services the stand-in serves, one handler file each. A new service adds its file, one
// declaration here and one line in addAllServices() (services.cpp).
#pragma once

#include "devices/v1/pairing.pandrel.h"
#include "service_environment.h"

namespace pandrel::devserver {

void addAuthService(ServiceEnvironment& environment);
void addDeviceService(ServiceEnvironment& environment);
void addPairingService(ServiceEnvironment& environment);
void addSyncSnapshotService(ServiceEnvironment& environment);
void addSyncCatchUpService(ServiceEnvironment& environment);
void addKeyService(ServiceEnvironment& environment);
void addOnboardingRunService(ServiceEnvironment& environment);

void addAllServices(ServiceEnvironment& environment);

// The ClaimPairing step for a signed-in caller; the simulated phone uses it too.
devices::v1::ClaimPairingResponse claimPairing(ServiceEnvironment& environment, const Caller& caller,
                                               const devices::v1::ClaimPairingRequest& request);

}  // namespace pandrel::devserver
