// The services the stand-in serves, one handler file each. A new service adds its file, one
// declaration here and one line in addAllServices() (services.cpp).
#pragma once

#include "devices/v1/pairing.pandrel.h"
#include "service_environment.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"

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

// Fails the call with `code` and an ErrorInfo of `infoReason`, a sync `Refusal` of `reason` beside it.
[[noreturn]] void refuse(rpc::Code code, const std::string& message, sync::v1::RefusalReason reason,
                         common::v1::ErrorReason infoReason);

// The simulated phone moves the run `runID` (none: its account's newest open run) to
// receiving_on_iphone, or to completed with the applied sequence and record count, as the phone's
// own UpdateRunProgress and CompleteRun would. Throws RpcError as those calls would fail, and
// std::invalid_argument for any other status.
sync::v1::OnboardingRun movePhoneRun(ServiceEnvironment& environment, const Caller& phone,
                                     const std::optional<std::string>& runID, sync::v1::RunStatus status,
                                     std::uint32_t appliedSeq = 0, std::uint32_t recordCount = 0);

}  // namespace pandrel::devserver
