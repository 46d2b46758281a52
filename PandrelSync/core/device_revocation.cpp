#include "core/device_revocation.h"

#include <nlohmann/json.hpp>

#include "common/v1/common.pandrel.h"
#include "core/connect/connect_error.h"
#include "core/json_coding.h"
#include "crypto/encoding.h"
#include "runtime/notification_center.h"
#include "runtime/thread_pool.h"

namespace pandrel::core {
namespace {

constexpr int kDeviceRevokedReason = common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED;  // 10

const std::string& errorInfoTypeName() {
  static const std::string name(common::v1::ErrorInfo::descriptor()->full_name());
  return name;
}

bool namesRevokedReason(const std::string& bytes) {
  common::v1::ErrorInfo info;
  return info.ParseFromString(bytes) && static_cast<int>(info.reason()) == kDeviceRevokedReason;
}

// An optional text member: absent and null read as none; any other non-text value makes the whole
// document unreadable (nullopt in `ok`).
bool readOptionalText(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

const std::string& AppUpdateRequired::notification() {
  static const std::string name = "PandrelAppUpdateRequired";
  return name;
}

void AppUpdateRequired::observe(int statusCode) {
  if (statusCode == 426) runtime::NotificationCenter::defaultCenter().post(notification());
}

DeviceRevocation& DeviceRevocation::shared() {
  static auto* instance = new DeviceRevocation();
  return *instance;
}

void DeviceRevocation::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void DeviceRevocation::observe(int statusCode, const std::optional<std::string>& body) {
  if (statusCode == 403 && body && isRevocationReply(*body)) runHandlerOnce();
}

void DeviceRevocation::observe(const rpc::ConnectError& error) {
  for (const rpc::ErrorDetail& detail : error.details) {
    if (detail.type == errorInfoTypeName() && namesRevokedReason(detail.value)) {
      runHandlerOnce();
      return;
    }
  }
}

void DeviceRevocation::observeErasedCredentials() { runHandlerOnce(); }

bool DeviceRevocation::isRevocationReply(std::string_view body) {
  if (body.size() > connect::kMaxErrorDocumentBytes) return false;
  const std::optional<nlohmann::json> parsed = coding::parseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& document = *parsed;

  // Read the whole shape first: a detail of the wrong shape makes the body unreadable, even when
  // an earlier detail would have matched.
  const auto detailsIt = document.find("details");
  if (detailsIt == document.end() || detailsIt->is_null()) return false;
  if (!detailsIt->is_array()) return false;
  struct Detail {
    std::optional<std::string> type;
    std::optional<std::string> value;
  };
  std::vector<Detail> details;
  for (const auto& entry : *detailsIt) {
    if (!entry.is_object()) return false;
    Detail detail;
    if (!readOptionalText(entry, "type", detail.type) || !readOptionalText(entry, "value", detail.value)) return false;
    details.push_back(std::move(detail));
  }

  for (const Detail& detail : details) {
    if (!detail.type || *detail.type != errorInfoTypeName() || !detail.value) continue;
    std::string value = *detail.value;
    while (value.size() % 4 != 0) value += '=';
    const auto bytes = crypto::base64_decode(value, crypto::Base64Padding::Required);
    if (!bytes) continue;
    if (namesRevokedReason(std::string(bytes->begin(), bytes->end()))) return true;
  }
  return false;
}

runtime::TaskHandle DeviceRevocation::runHandlerOnce() {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_ || isHandling_) return {};
    isHandling_ = true;
    handler = handler_;
  }
  // The handler and the end of the run happen on the task; the lock is never held while it runs.
  auto task = runtime::detached(runtime::ThreadPool::shared(), [this, handler = std::move(handler)] {
    try {
      handler();
    } catch (...) {
      // A handler has no way to fail; an exception escaping one still ends the run.
    }
    std::lock_guard lock(mutex_);
    isHandling_ = false;
  });
  std::lock_guard lock(mutex_);
  latestRun_ = task.handle();
  return latestRun_;
}

bool DeviceRevocation::isHandling() const {
  std::lock_guard lock(mutex_);
  return isHandling_;
}

runtime::TaskHandle DeviceRevocation::latestRun() const {
  std::lock_guard lock(mutex_);
  return latestRun_;
}

}  // namespace pandrel::core
