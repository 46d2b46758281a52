// The two service signals every reply check reports: a revoked device (HTTP 403 whose Connect error
// names ERROR_REASON_AUTH_DEVICE_REVOKED, a stream closed the same way, or credentials erased
// after the service rejected the refresh) and an application that must be updated (HTTP 426).
//
// DeviceRevocation runs the application's one revocation handler at most once at a time: a signal
// while a run is in progress is dropped, not remembered, and a signal with no handler installed is
// dropped too. The handler runs on a new detached task of the shared pool, never under the lock, so
// it may call the transports (and so this class) itself. Every member is safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/rpc.h"
#include "runtime/task.h"

namespace pandrel::core {

// The application-wide notification that the service answered HTTP 426 (it refuses this version).
struct AppUpdateRequired {
  // "PandrelAppUpdateRequired"
  static const std::string& notification();
  // Posts the notification on the default NotificationCenter for exactly 426; nothing otherwise.
  static void observe(int statusCode);
};

class DeviceRevocation {
 public:
  using Handler = std::function<void()>;

  // An instance must outlive the handler runs it starts (the shared one lives forever).
  DeviceRevocation() = default;
  DeviceRevocation(const DeviceRevocation&) = delete;
  DeviceRevocation& operator=(const DeviceRevocation&) = delete;

  // The instance the application and every transport use (created on first use, never destroyed).
  static DeviceRevocation& shared();

  // Replaces the handler (an empty function removes it). A run in progress is not affected.
  void setHandler(Handler handler);

  // A reply: runs the handler when the status is 403 and the body is a revocation reply.
  void observe(int statusCode, const std::optional<std::string>& body);
  // A Connect error (the caller passes only permission-denied ones): runs the handler when a detail
  // of type "pandrel.common.v1.ErrorInfo" decodes with reason 10.
  void observe(const rpc::ConnectError& error);
  // The stored credentials were erased because the service rejected the refresh: runs the handler.
  void observeErasedCredentials();

  // True when `body` is a Connect error document ({"details": [{"type", "value"}]}) with a detail of
  // type exactly "pandrel.common.v1.ErrorInfo" whose value (standard base64, padding optional)
  // decodes to an ErrorInfo with reason 10. Any other bytes, including JSON of another shape or a
  // key of the wrong type anywhere in the details, and a body over the error document bounds
  // (connect::kMaxErrorDocumentBytes, the JSON reader's nesting depth), answer false. Never throws.
  static bool isRevocationReply(std::string_view body);

  // Starts the handler on a new task unless none is set or a run is in progress. Returns the run's
  // task (invalid when none was started); callers need not wait for it.
  runtime::TaskHandle runHandlerOnce();

  // Whether a run is in progress, and the task of the latest run (for tests and diagnostics).
  bool isHandling() const;
  runtime::TaskHandle latestRun() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  bool isHandling_ = false;
  runtime::TaskHandle latestRun_;
};

}  // namespace pandrel::core
