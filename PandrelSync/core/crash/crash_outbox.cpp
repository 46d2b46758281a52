/*
 * Keeps reports on disk until the service takes them. store() writes one payload and then calls
 * trim(), while send() uploads and deletes. Both trim() and send() get their list from pending(),
 * which reads the folder afresh, so the folder is the only queue state and it outlives the
 * process. Order comes from file names alone, so the stamp built in store() decides what is sent
 * first and what is trimmed first.
 */
#include "core/crash/crash_outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/connect/http_client.h"
#include "core/crash/crash_event.h"
#include "core/log.h"
#include "runtime/app_folders.h"
#include "runtime/atomic_file.h"

namespace pandrel::crash {

namespace {

Logger logger() { return PandrelLog::logger(PandrelLogCategory::app); }

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file passes as an empty string; send() then fails to parse it and drops it.
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace

// A capacity of 0 becomes 1, because trim() runs right after a write and would otherwise delete
// the report just stored.
CrashOutbox::CrashOutbox(std::filesystem::path folder, std::size_t capacity)
    : folder_(std::move(folder)), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool CrashOutbox::store(const nlohmann::json& payload, runtime::Date storedAt) {
  const auto id = payload.find("event_id");
  // The id becomes part of the file name, so it is checked before a path is built from it.
  if (id == payload.end() || !id->is_string() || !isEventId(id->get<std::string>())) return false;
  if (!runtime::AppFolders::ensureFolder(folder_)) {
    logger().error("crash_report_store_failed reason=folder");
    return false;
  }
  ::chmod(folder_.c_str(), 0700);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(storedAt.time_since_epoch()).count();
  char stamp[32];
  // Padding makes text order equal time order: "0000000000000900" sorts before "0000000000001500",
  // while a bare "900" would sort after "1500". Times before 1970 count as 0.
  std::snprintf(stamp, sizeof stamp, "%016lld", static_cast<long long>(std::max<decltype(ms)>(ms, 0)));
  const std::filesystem::path file = folder_ / (std::string(stamp) + "-" + id->get<std::string>() + ".json");
  // What a process killed mid-write left goes first; the file is private (0600).
  runtime::removeAbandonedTemporaries(folder_);
  // A truthy result means an error. The replace handler substitutes invalid UTF-8, where dump()
  // would otherwise throw.
  if (runtime::replaceFileAtomically(file, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    logger().error("crash_report_store_failed reason=write");
    return false;
  }
  trim();
  return true;
}

std::vector<std::filesystem::path> CrashOutbox::pending() const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // When the folder does not exist yet, the error overload gives an empty range, so the list is
  // empty.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code kindError;
    // is_regular_file() follows links; the second test also lists links to folders or to nothing,
    // so that send() can remove them.
    if (!entry.is_regular_file(kindError) && !entry.is_symlink(kindError)) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void CrashOutbox::trim() {
  auto files = pending();
  if (files.size() <= capacity_) return;
  // With 103 files and a capacity of 100, excess is 3 and files[0] to files[2] go.
  const std::size_t excess = files.size() - capacity_;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ignored;
    std::filesystem::remove(files[i], ignored);
  }
  logger().notice("crash_report_outbox_trimmed removed=%{public}zu", excess);
}

CrashOutbox::SendResult CrashOutbox::send(const CrashDSN& dsn, connect::HTTPClient& client, std::stop_token stop) {
  SendResult result;
  for (const auto& file : pending()) {
    if (stop.stop_requested()) break;
    std::error_code ignored;
    // A link in the outbox is nobody's event: follow none.
    const bool isLink = std::filesystem::is_symlink(file, ignored);
    const auto bytes = isLink ? std::nullopt : readWhole(file);
    nlohmann::json payload;
    // With exceptions off, bad JSON gives a discarded value, which is no object; the check below
    // catches it together with the null payload of an unread file.
    if (bytes) payload = nlohmann::json::parse(*bytes, nullptr, false);
    const auto id = payload.is_object() ? payload.find("event_id") : payload.end();
    if (!bytes || !payload.is_object() || id == payload.end() || !id->is_string() ||
        !isEventId(id->get<std::string>())) {
      logger().error("crash_report_dropped reason=unreadable file=%{private}s", file.filename().string());
      // For a link, remove() deletes the link itself and leaves its target.
      std::filesystem::remove(file, ignored);
      ++result.dropped;
      continue;
    }
    connect::HTTPRequest request;
    request.url = dsn.storeURL;
    request.method = "POST";
    request.headers[std::string(CrashDSN::authHeaderName)] = {dsn.authHeaderValue()};
    request.headers["content-type"] = {"application/json"};
    request.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = std::chrono::seconds(30);
    request.maxResponseBytes = 64 * 1024;
    const connect::HTTPResponse response = client.perform(request, stop);
    if (response.error) {
      logger().error("crash_report_send_failed error=%{public}s", response.error->message);
      result.failed = true;
      break;
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
      logger().error("crash_report_send_failed status=%{public}d", response.statusCode);
      result.failed = true;
      break;
    }
    std::filesystem::remove(file, ignored);
    ++result.sent;
    if (payload.value("type", std::string()) == "transaction") ++result.sentPerformanceRecords;
  }
  return result;
}

}  // namespace pandrel::crash
