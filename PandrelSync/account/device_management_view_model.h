#pragma once

// DeviceManagementViewModel: the Mac's view of the account's devices. It lists them from the device
// service with the signed-in user's bearer token, every fetch bounded by a deadline
// (DeviceFetchRequest), and publishes the devices, their counts, a load state and the user-facing
// error text. An answer saying this Mac itself was revoked signs the Mac out through the auth
// provider. It can also revoke another device.
//
// Threads. The published state belongs to the main queue: every assignment happens there, in the
// order the fields are listed, and observers receive it there. reset(), setAuthProvider(),
// setIsLoading() and setErrorMessage() are main-queue calls. fetchDevices() and revokeDevice() are
// the awaited operations: they block the calling task (a worker thread, never the main queue),
// hop to the main queue for every change, and run the service calls off it. The getters of the
// observables are safe anywhere. The caller keeps the view model alive while a call runs.
//
// Overlapping fetches: every fetch and every reset takes a new generation; only the fetch whose
// generation is still current publishes anything, so a superseded fetch ends without a trace.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "account/device_fetch_request.h"
#include "account/device_records.h"
#include "core/connect/http_client.h"
#include "core/log.h"
#include "crypto/secret_bytes.h"
#include "devices/v1/devices.pandrel.h"
#include "runtime/clock.h"
#include "runtime/main_queue.h"
#include "runtime/observable.h"

namespace pandrel::account {

enum class DeviceLoadFailure { authenticationRequired, unavailable };

struct DeviceLoadState {
  enum class Kind { idle, loading, loaded, failed };
  Kind kind = Kind::idle;
  DeviceLoadFailure failure = DeviceLoadFailure::unavailable;  // read only when failed

  static DeviceLoadState idle() { return {Kind::idle, DeviceLoadFailure::unavailable}; }
  static DeviceLoadState loading() { return {Kind::loading, DeviceLoadFailure::unavailable}; }
  static DeviceLoadState loaded() { return {Kind::loaded, DeviceLoadFailure::unavailable}; }
  static DeviceLoadState failed(DeviceLoadFailure failure) { return {Kind::failed, failure}; }
  friend bool operator==(const DeviceLoadState& a, const DeviceLoadState& b) {
    return a.kind == b.kind && (a.kind != Kind::failed || a.failure == b.failure);
  }
};

// What the device list needs of the signed-in identity (the account manager implements it).
class DeviceAuthProviding {
 public:
  virtual ~DeviceAuthProviding() = default;
  // The access token for a bearer header, in wiped storage; throws why there is none. On the
  // fetching task's thread.
  virtual crypto::SecretBytes accessToken(std::stop_token stop) = 0;
  // Signs this Mac out because the service reports it revoked; returns when the sign-out is done.
  // On the fetching task's thread, never on the main queue.
  virtual void logoutRevokedDevice() = 0;
  // A user-facing text when `error` means the user must sign in again (or unlock the Mac); none
  // otherwise (the default). On the main queue.
  virtual std::optional<std::string> reauthenticationMessage(const std::exception_ptr& error);
};

class DeviceManagementViewModel {
 public:
  using ListAnswer = rpc::ResponseMessage<devices::v1::ListDevicesResponse>;
  using CurrentDeviceIdProvider = std::function<std::optional<std::string>()>;

  static constexpr runtime::Duration kDefaultFetchTimeout = std::chrono::seconds(35);
  // The text the application shows after a remote revocation without a detail of its own.
  static constexpr std::string_view kRevokedMessage =
      "This device has been unpaired from another device. Please sign in again to re-pair.";
  // The device list's URL session, made once: connections given up after 15 s, a transfer after
  // 15 s without a byte, a whole request after 30 s.
  static std::shared_ptr<connect::HTTPClient> defaultSession();

  // `session` is handed to makeDeviceServiceClient; `currentDeviceIdProvider` gives this Mac's
  // device id or none; `mainQueue` holds the state.
  DeviceManagementViewModel(std::string baseURL, std::string revokedMessage, std::shared_ptr<connect::HTTPClient> session,
                            runtime::Duration fetchTimeout, Logger logger, CurrentDeviceIdProvider currentDeviceIdProvider,
                            std::shared_ptr<runtime::Queue> mainQueue = runtime::mainQueuePtr());
  ~DeviceManagementViewModel();
  DeviceManagementViewModel(const DeviceManagementViewModel&) = delete;
  DeviceManagementViewModel& operator=(const DeviceManagementViewModel&) = delete;

  // ---- Published state ----
  const runtime::Observable<std::vector<Device>>& devices() const { return devices_; }
  const runtime::Observable<std::optional<DeviceSummary>>& summary() const { return summary_; }
  const runtime::Observable<DeviceLoadState>& loadState() const { return loadState_; }
  const runtime::Observable<bool>& isLoading() const { return isLoading_; }
  const runtime::Observable<std::optional<std::string>>& errorMessage() const { return errorMessage_; }
  const runtime::Observable<bool>& requiresReauthentication() const { return requiresReauthentication_; }
  void setIsLoading(bool value) { isLoading_ = value; }                                 // main queue
  void setErrorMessage(std::optional<std::string> text) { errorMessage_ = std::move(text); }  // main queue

  // Main queue. The provider is held weakly.
  void setAuthProvider(const std::shared_ptr<DeviceAuthProviding>& provider) { authProvider_ = provider; }
  // Main queue: cancels a fetch in flight and returns every published field to its first value.
  void reset();

  // Awaited (a task, not the main queue): one fetch of the list; never throws, the outcome is in the
  // published fields. A trigger of `stop` while it waits cancels it (load state idle).
  void fetchDevices(std::stop_token stop = {});
  // Awaited: RevokeDevice for `device`, then a fresh fetch; true when the service revoked it. A
  // failure publishes "Failed to revoke device: ..." and nothing else.
  bool revokeDevice(const Device& device, std::stop_token stop = {});

  // The devices without a revocation time, in list order.
  std::vector<Device> activeDevices() const;
  // Whether `device` is this Mac (false while this Mac's id is unknown).
  bool isCurrentDevice(const Device& device) const;

 private:
  using Request = DeviceFetchRequest<ListAnswer>;

  // Main queue helpers.
  bool isCurrent(int generation) const { return generation == loadGeneration_; }
  void markAuthenticationRequired(const std::string& text);
  void handleFetchFailure(const std::exception_ptr& error, const std::shared_ptr<DeviceAuthProviding>& provider);
  void endFetch(int generation);
  // A list, or an error answer: published for `generation` when it is still current. Runs on the
  // fetching task and throws what the failure table handles.
  void applyDeviceListResponse(const ListAnswer& answer, const std::shared_ptr<DeviceAuthProviding>& provider,
                               int generation);

  const std::string baseURL_;
  const std::string revokedMessage_;
  const std::shared_ptr<connect::HTTPClient> session_;
  const runtime::Duration fetchTimeout_;
  const Logger logger_;
  const CurrentDeviceIdProvider currentDeviceIdProvider_;
  const std::shared_ptr<runtime::Queue> main_;

  runtime::Observable<std::vector<Device>> devices_;
  runtime::Observable<std::optional<DeviceSummary>> summary_;
  runtime::Observable<DeviceLoadState> loadState_{DeviceLoadState::idle()};
  runtime::Observable<bool> isLoading_{false};
  runtime::Observable<std::optional<std::string>> errorMessage_;
  runtime::Observable<bool> requiresReauthentication_{false};

  // Main queue only.
  std::weak_ptr<DeviceAuthProviding> authProvider_;
  int loadGeneration_ = 0;
  std::shared_ptr<Request> activeRequest_;
};

}  // namespace pandrel::account
