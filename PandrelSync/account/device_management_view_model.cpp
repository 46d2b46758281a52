/*
 * Runs the device list's fetches and revocations against the device service and turns each outcome
 * into published state. A fetch claims a generation and a new request on the main queue, gets the
 * token and calls the service on a pool thread, then returns to the main queue to publish. Answers
 * go through applyDeviceListResponse(), which publishes a list or a remote revocation itself and
 * throws for other errors; those throws join time-outs and cancellations in handleFetchFailure().
 * Each hop back compares the generation again, because a reset or a newer fetch can run between
 * two hops. A successful revocation ends by running a whole fetch.
 */
#include "account/device_management_view_model.h"

#include <utility>

#include "core/connect/curl_http_client.h"
#include "core/error_bridge.h"
#include "core/server_error_model.h"

namespace pandrel::account {
namespace {

namespace devicespb = pandrel::devices::v1;

// The device list's own refusal: the user must sign in again. Its description is the carried text.
struct DeviceManagementFetchError final : core::BridgeableError {
  explicit DeviceManagementFetchError(std::string text) : text(std::move(text)) {}
  std::string text;
  core::BridgedError bridged() const override {
    return core::DomainError("pandrel.account.DeviceManagementFetchError", 0, text).bridged();
  }
};

constexpr std::string_view kLoadFailurePrefix = "Failed to load devices: ";
constexpr std::string_view kAuthenticationRequired = "Authentication required.";

// The text that goes into logs and user-facing messages. It takes the bridged description, so a
// DeviceManagementFetchError yields exactly the text it carries.
std::string descriptionOf(const std::exception_ptr& error) { return core::bridgeError(error).description; }

[[noreturn]] void throwBadServerResponse() {
  throw connect::HTTPError(connect::HTTPError::Code::badServerResponse, "");
}

// The token given here must be the one the request handed to the operation: triggering it is how a
// deadline or a cancel reaches the transfer.
rpc::CallOptions bearerCall(const crypto::SecretBytes& accessToken, std::stop_token stop) {
  rpc::CallOptions options;
  options.headers = bearerAuthorizationHeaders(accessToken);
  options.stopToken = std::move(stop);
  return options;
}

// The URL session of the device list: libcurl with a 15-second connect limit, and every request's
// whole transfer held to 30 seconds.
class DeviceListSession final : public connect::HTTPClient {
 public:
  static constexpr std::chrono::milliseconds kConnectTimeout{15000};
  static constexpr std::chrono::milliseconds kIdleTimeout{15000};
  // Shorter than the view model's default 35 s deadline, which also covers getting the token. If
  // the token takes 1 s, a slow transfer ends here at 31 s with a transport error; if it takes 10
  // s, only 25 s remain and the deadline ends the fetch first.
  static constexpr std::chrono::milliseconds kResourceTimeout{30000};

  DeviceListSession() : curl_(options()) {}

  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token stop) override {
    return curl_.perform(limited(request), std::move(stop));
  }
  std::unique_ptr<connect::HTTPBodyStream> openStream(const connect::HTTPRequest& request,
                                                      std::stop_token stop) override {
    return curl_.openStream(limited(request), std::move(stop));
  }

 private:
  static connect::CurlHTTPClientOptions options() {
    connect::CurlHTTPClientOptions options;
    options.connectTimeout = kConnectTimeout;
    options.idleTimeout = kIdleTimeout;
    options.defaultTimeout = kResourceTimeout;
    return options;
  }
  // Caps a request's own timeout and never lengthens it: none becomes 30 s, 60 s becomes 30 s, 10
  // s stays 10 s. Both perform() and openStream() pass through here, so neither path escapes the
  // cap.
  static connect::HTTPRequest limited(connect::HTTPRequest request) {
    if (!request.timeout || *request.timeout > kResourceTimeout) request.timeout = kResourceTimeout;
    return request;
  }
  connect::CurlHTTPClient curl_;
};

}  // namespace

// With no text from the provider, handleFetchFailure() treats the error as plain unavailability
// and keeps the devices already shown.
std::optional<std::string> DeviceAuthProviding::reauthenticationMessage(const std::exception_ptr&) {
  return std::nullopt;
}

std::shared_ptr<connect::HTTPClient> DeviceManagementViewModel::defaultSession() {
  static const std::shared_ptr<connect::HTTPClient> session = std::make_shared<DeviceListSession>();
  return session;
}

DeviceManagementViewModel::DeviceManagementViewModel(std::string baseURL, std::string revokedMessage,
                                                     std::shared_ptr<connect::HTTPClient> session,
                                                     runtime::Duration fetchTimeout, Logger logger,
                                                     CurrentDeviceIdProvider currentDeviceIdProvider,
                                                     std::shared_ptr<runtime::Queue> mainQueue)
    : baseURL_(std::move(baseURL)),
      revokedMessage_(std::move(revokedMessage)),
      session_(std::move(session)),
      fetchTimeout_(fetchTimeout),
      logger_(std::move(logger)),
      currentDeviceIdProvider_(std::move(currentDeviceIdProvider)),
      main_(std::move(mainQueue)) {}

DeviceManagementViewModel::~DeviceManagementViewModel() = default;

// The cancelled fetch wakes on its own thread and needs the main queue to publish. By then this
// call has finished and the generation has moved on, so its cancellation error cannot overwrite
// the fresh state.
void DeviceManagementViewModel::reset() {
  if (activeRequest_) activeRequest_->cancel();
  activeRequest_.reset();
  ++loadGeneration_;
  devices_.set(std::vector<Device>());
  summary_ = std::nullopt;
  loadState_ = DeviceLoadState::idle();
  isLoading_ = false;
  errorMessage_ = std::nullopt;
  requiresReauthentication_ = false;
}

// Leaves the load state to the caller, which sets it right afterwards so that observers of the
// load state find the error text already in place.
void DeviceManagementViewModel::markAuthenticationRequired(const std::string& text) {
  devices_.set(std::vector<Device>());
  summary_ = std::nullopt;
  requiresReauthentication_ = true;
  errorMessage_ = std::string(kLoadFailurePrefix) + text;
}

// The generation check keeps a superseded fetch from releasing the newer fetch's request or
// clearing its loading flag.
void DeviceManagementViewModel::endFetch(int generation) {
  if (!isCurrent(generation)) return;
  activeRequest_.reset();
  isLoading_ = false;
}

void DeviceManagementViewModel::fetchDevices(std::stop_token stop) {
  if (stop.stop_requested()) return;
  struct Started {
    int generation = 0;
    std::shared_ptr<Request> request;
    std::shared_ptr<DeviceAuthProviding> provider;
  };
  // Cancelling the old request, taking the generation and storing the new request happen in one
  // main-queue step, so no reset or other fetch can slip in between. The local copy of the request
  // keeps it alive after reset() drops the member.
  const Started started = main_->sync([&] {
    if (activeRequest_) activeRequest_->cancel();  // the superseded fetch ends without a trace
    Started out;
    out.generation = ++loadGeneration_;
    activeRequest_ = Request::create(main_);
    out.request = activeRequest_;
    loadState_ = DeviceLoadState::loading();
    isLoading_ = true;
    errorMessage_ = std::nullopt;
    requiresReauthentication_ = false;
    // Locked once and held for the whole fetch, so the provider that gives the token is also the
    // one asked to sign out or to word an error.
    out.provider = authProvider_.lock();
    if (!out.provider) {
      logger_.error("device_fetch_failed error_code=auth_provider_missing");
      markAuthenticationRequired(std::string(kAuthenticationRequired));
      loadState_ = DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired);
      // The early return below skips the closing endFetch(), so the loading flag and the request
      // have to be released here.
      endFetch(out.generation);
    }
    return out;
  });
  if (!started.provider) return;

  // Captures copies and not the view model: after a time-out the operation may still be running
  // when value() has returned and the view model is gone.
  auto operation = [provider = started.provider, baseURL = baseURL_, session = session_](std::stop_token stop) {
    const crypto::SecretBytes token = provider->accessToken(stop);
    // The request may have ended while the token was being obtained; stopping here avoids sending
    // a call whose answer would be dropped.
    if (stop.stop_requested()) throw runtime::CancellationError();
    const devicespb::DeviceServiceClient client = makeDeviceServiceClient(baseURL, session);
    return client.listDevices(devicespb::ListDevicesRequest(), bearerCall(token, stop));
  };
  try {
    const ListAnswer answer = started.request->value(fetchTimeout_, std::move(operation), stop);
    // The operation may have won the race just before the task was cancelled; this turns such a
    // late cancellation into the idle state and leaves the list unpublished.
    if (stop.stop_requested()) throw runtime::CancellationError();
    applyDeviceListResponse(answer, started.provider, started.generation);
  } catch (...) {
    // Errors from value() and from applyDeviceListResponse() both arrive here, which is what keeps
    // fetchDevices() from throwing for a failed fetch.
    const std::exception_ptr error = std::current_exception();
    main_->sync([&] {
      if (isCurrent(started.generation)) handleFetchFailure(error, started.provider);
    });
  }
  main_->sync([&] { endFetch(started.generation); });
}

void DeviceManagementViewModel::applyDeviceListResponse(const ListAnswer& answer,
                                                        const std::shared_ptr<DeviceAuthProviding>& provider,
                                                        int generation) {
  if (const devicespb::ListDevicesResponse* list = answer.message()) {
    std::vector<Device> devices;
    devices.reserve(static_cast<std::size_t>(list->devices_size()));
    // Converted on the fetching task, so a long list does not occupy the main queue.
    for (const devicespb::Device& message : list->devices()) devices.push_back(Device::fromServiceDevice(message));
    main_->sync([&] {
      if (!isCurrent(generation)) return;
      logger_.debug("device_fetch_response_received status_code=200");
      // Counted before the next line moves the vector away; afterwards the summary would describe
      // a moved-from list.
      const DeviceSummary summary = DeviceSummary::of(devices);
      devices_ = std::move(devices);
      summary_ = summary;
      requiresReauthentication_ = false;
      loadState_ = DeviceLoadState::loaded();
    });
    return;
  }

  const rpc::ConnectError& error = *answer.error();
  // A failure of the transport carries no service verdict, so it is rethrown before the status is
  // interpreted.
  if (const std::exception_ptr failure = core::transportFailure(error)) std::rethrow_exception(failure);
  const std::optional<core::SharedErrorPayload> payload = core::SharedErrorPayload::from(error);
  const int status = core::httpStatus(answer.code);
  // All three conditions are needed: a 403 without a payload, or a 401 with this same code, takes
  // the ordinary authentication path below and does not sign the Mac out.
  const bool revoked = status == 403 && payload && payload->code == core::AppErrorCode::authDeviceRevoked;
  const bool current = main_->sync([&] {
    if (!isCurrent(generation)) return false;
    logger_.debug("device_fetch_response_received status_code=%{public}ld", static_cast<long>(status));
    if (revoked) {
      logger_.notice("device_revoked_remote action=logout");
      devices_.set(std::vector<Device>());
      summary_ = std::nullopt;
      requiresReauthentication_ = true;
      loadState_ = DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired);
    }
    return true;
  });
  if (!current) return;  // superseded: nothing is published or logged

  if (revoked) {
    // Called between two main-queue steps because it blocks until the sign-out is done. The
    // devices are already cleared by then, and the generation is compared again afterwards since a
    // reset may have run meanwhile.
    provider->logoutRevokedDevice();
    main_->sync([&] {
      if (!isCurrent(generation)) return;
      errorMessage_ = payload->detail ? *payload->detail : revokedMessage_;
      loadState_ = requiresReauthentication_.get()
                       ? DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired)
                       : DeviceLoadState::loaded();
    });
    return;
  }
  if (status == 401 || status == 403) {
    // The service's wording is used only for a recognised authentication rejection, detail before
    // message. A 401 without a payload gives "Failed to load devices: Authentication required."
    if (!payload || !core::isAuthRejection(payload->code)) {
      throw DeviceManagementFetchError(std::string(kAuthenticationRequired));
    }
    throw DeviceManagementFetchError(payload->detail ? *payload->detail : payload->message);
  }
  throwBadServerResponse();
}

// The order of the cases matters: cancellation comes first and leaves no error text, and the
// provider is asked only about errors not recognised here. Authentication failures clear the
// devices; a time-out or other failure keeps the list from the last successful fetch.
void DeviceManagementViewModel::handleFetchFailure(const std::exception_ptr& error,
                                                   const std::shared_ptr<DeviceAuthProviding>& provider) {
  if (core::errorIs<runtime::CancellationError>(error)) {
    loadState_ = DeviceLoadState::idle();
    return;
  }
  if (core::errorIs<DeviceFetchFailure>(error)) {
    logger_.error("device_fetch_failed error_code=timed_out");
    errorMessage_ = std::string(kLoadFailurePrefix) + "the request timed out.";
    loadState_ = DeviceLoadState::failed(DeviceLoadFailure::unavailable);
    return;
  }
  if (const auto refusal = core::errorAs<DeviceManagementFetchError>(error)) {
    logger_.error("device_fetch_failed error_code=authentication_required error=%{private}s", refusal->text);
    markAuthenticationRequired(refusal->text);
    loadState_ = DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired);
    return;
  }
  const std::string description = descriptionOf(error);
  logger_.error("device_fetch_failed error_code=request_failed error=%{private}s", description);
  if (const std::optional<std::string> text = provider->reauthenticationMessage(error)) {
    markAuthenticationRequired(*text);
    loadState_ = DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired);
    return;
  }
  errorMessage_ = std::string(kLoadFailurePrefix) + description;
  loadState_ = DeviceLoadState::failed(DeviceLoadFailure::unavailable);
}

bool DeviceManagementViewModel::revokeDevice(const Device& device, std::stop_token stop) {
  // The weak pointer belongs to the main queue, so it is locked there; the strong reference then
  // lasts through the token call.
  const std::shared_ptr<DeviceAuthProviding> provider = main_->sync([&] { return authProvider_.lock(); });
  if (!provider) return false;
  try {
    const crypto::SecretBytes token = provider->accessToken(stop);
    const devicespb::DeviceServiceClient client = makeDeviceServiceClient(baseURL_, session_);
    devicespb::RevokeDeviceRequest request;
    request.set_device_id(device.deviceId);
    const auto answer = client.revokeDevice(request, bearerCall(token, stop));
    if (const rpc::ConnectError* error = answer.error()) {
      if (const std::exception_ptr failure = core::transportFailure(*error)) std::rethrow_exception(failure);
      throwBadServerResponse();
    }
  } catch (...) {
    const std::string description = descriptionOf(std::current_exception());
    logger_.error("device_removal_failed action=revoke error=%{private}s", description);
    // No generation check: a revocation belongs to no fetch, and only the error text changes, so a
    // list on display stays as it was.
    main_->sync([&] { errorMessage_ = "Failed to revoke device: " + description; });
    return false;
  }
  // Outside the try block, so the result speaks for the revocation alone: it stays true when this
  // fetch fails, or when `stop` is already triggered and the fetch returns at once.
  fetchDevices(stop);
  return true;
}

std::vector<Device> DeviceManagementViewModel::activeDevices() const {
  std::vector<Device> active;
  // The loop runs over a snapshot of the list, so moving devices out of it leaves the published
  // list intact.
  for (Device& device : devices_.get()) {
    if (device.isActive) active.push_back(std::move(device));
  }
  return active;
}

bool DeviceManagementViewModel::isCurrentDevice(const Device& device) const {
  // Both a missing callback and a callback without an id end as no id, which matches no device.
  const std::optional<std::string> id = currentDeviceIdProvider_ ? currentDeviceIdProvider_() : std::nullopt;
  return id && *id == device.deviceId;
}

}  // namespace pandrel::account
