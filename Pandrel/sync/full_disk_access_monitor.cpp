/*
 * Finds out whether a fixed set of items under a home folder can be read, by opening files and
 * listing folders and turning the error codes into one status. A refresh probes on the monitor's
 * queue, stores the cached status under a lock, then hops to the main queue to set the observable
 * status and run the waiting handlers. Requests that arrive while a refresh is in flight join it
 * instead of probing again. Separately, it opens the folder nearest to those items through an
 * installed opener or, without one, xdg-open.
 */
#include "sync/full_disk_access_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "core/log.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/serial_queue.h"

namespace pandrel::syncrun {

namespace {

using Evaluation = FullDiskAccessMonitor::ProtectedResource::Evaluation;
using Kind = FullDiskAccessMonitor::ProtectedResource::Kind;

const Logger& logger() {
  static const Logger instance = PandrelLog::logger(PandrelLogCategory::permissions);
  return instance;
}

// Returns 0 or an errno value, the convention that evaluate() relies on. Nothing is read, since
// the open alone decides. O_CLOEXEC keeps the descriptor out of a child started meanwhile, such as
// xdg-open.
int openAndClose(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  if (::close(fd) != 0) return errno;
  return 0;
}

// Reads the folder to its end, because a folder that can be examined with stat, or even opened,
// may still fail while being listed. Returns 0 or the first errno met.
int statAndList(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno;
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    if (::readdir(dir) == nullptr) {
      result = errno;
      break;
    }
  }
  // A close error is reported only if the listing succeeded, so it can't hide the earlier cause.
  if (::closedir(dir) != 0 && result == 0) result = errno;
  return result;
}

// Hands the link to the desktop's opener, xdg-open, as one argument (no shell); false when it cannot
// be started. The child is reaped by GLib's intermediate process, so none is left behind.
bool openWithDesktop(const std::string& url) {
  // GLib takes a non-const argument vector ending in a null pointer, hence the casts.
  std::array<char*, 3> arguments{const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  GError* error = nullptr;
  const gboolean started = g_spawn_async(nullptr, arguments.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                         nullptr, &error);
  if (!started) {
    logger().error("full_disk_access_settings_open_failed error=%{public}s", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  // True means only that the process started, not that xdg-open managed to show anything.
  return started != FALSE;
}

std::mutex& openerLock() {
  static std::mutex lock;
  return lock;
}

// Hold openerLock() while using the returned reference. An empty function means the default,
// xdg-open.
FullDiskAccessMonitor::URLOpener& installedOpener() {
  static FullDiskAccessMonitor::URLOpener opener;
  return opener;
}

// Losing access is logged as an error and regaining it as a notice. Other changes, such as unknown
// to granted, are plain information, and an unchanged status logs nothing.
void logChange(FullDiskAccessMonitor::Status from, FullDiskAccessMonitor::Status to) {
  using Status = FullDiskAccessMonitor::Status;
  if (from == to) return;
  if (from == Status::granted && to == Status::missing) {
    logger().error("full_disk_access_lost");
  } else if (from == Status::missing && to == Status::granted) {
    logger().notice("full_disk_access_restored");
  } else {
    logger().info("full_disk_access_status_changed from=%{public}s to=%{public}s", rawValue(from), rawValue(to));
  }
}

}  // namespace

std::string_view rawValue(FullDiskAccessMonitor::Status status) {
  switch (status) {
    case FullDiskAccessMonitor::Status::unknown:
      return "unknown";
    case FullDiskAccessMonitor::Status::granted:
      return "granted";
    case FullDiskAccessMonitor::Status::missing:
      return "missing";
  }
  return "unknown";
}

FullDiskAccessMonitor::FileProbes FullDiskAccessMonitor::FileProbes::system() {
  return FileProbes{openAndClose, statAndList};
}

std::shared_ptr<FullDiskAccessMonitor> FullDiskAccessMonitor::shared() {
  static const std::shared_ptr<FullDiskAccessMonitor> instance = create(
      runtime::AppFolders::home(),
      std::make_shared<runtime::SerialQueue>(std::string(kBundleIdentifier) + ".full-disk-access"));
  return instance;
}

// The first refresh is started here and not in the constructor, because schedule() calls
// shared_from_this(), which needs a shared_ptr that already owns the object.
std::shared_ptr<FullDiskAccessMonitor> FullDiskAccessMonitor::create(const std::filesystem::path& home,
                                                                     std::shared_ptr<runtime::Queue> queue,
                                                                     FileProbes probes) {
  std::shared_ptr<FullDiskAccessMonitor> monitor(
      new FullDiskAccessMonitor(home, std::move(queue), std::move(probes)));
  monitor->refresh();
  return monitor;
}

FullDiskAccessMonitor::FullDiskAccessMonitor(const std::filesystem::path& home, std::shared_ptr<runtime::Queue> queue,
                                             FileProbes probes)
    : queue_(std::move(queue)), probes_(std::move(probes)), home_(home), protectedResources_(protectedResources(home)) {}

std::vector<FullDiskAccessMonitor::ProtectedResource> FullDiskAccessMonitor::protectedResources(
    const std::filesystem::path& home) {
  return {
      {home / "Library/Messages", Kind::directory},
      {home / "Library/Messages/chat.db", Kind::file},
      {home / "Library/Application Support/Chat/chat.db", Kind::file},
      {home / "Library/Application Support/AddressBook", Kind::directory},
      {home / "Library/Application Support/CallHistoryDB", Kind::directory},
      {home / "Library/Application Support/CallHistoryDB/CallHistory.storedata", Kind::file},
  };
}

// Only ENOENT counts as absent. Any other error, such as EACCES, EPERM or EIO, counts as denied.
Evaluation FullDiskAccessMonitor::classify(int error) {
  return error == ENOENT ? Evaluation::unavailable : Evaluation::denied;
}

// One denied item outweighs any number of readable ones, while absent items are neutral.
// Accessible plus unavailable gives granted; accessible plus denied gives missing; all
// unavailable, or an empty list, gives missing because nothing proved readable.
FullDiskAccessMonitor::Status FullDiskAccessMonitor::aggregate(const std::vector<Evaluation>& evaluations) {
  bool anyAccessible = false;
  for (const Evaluation e : evaluations) {
    if (e == Evaluation::denied) return Status::missing;
    if (e == Evaluation::accessible) anyAccessible = true;
  }
  return anyAccessible ? Status::granted : Status::missing;
}

FullDiskAccessMonitor::Status FullDiskAccessMonitor::cachedStatus() const {
  std::lock_guard lock(stateLock_);
  return cachedStatus_;
}

void FullDiskAccessMonitor::refresh() { schedule(nullptr); }

void FullDiskAccessMonitor::refresh(std::function<void(Status)> completion) { schedule(std::move(completion)); }

// Queues the handler and starts a probe run unless one is in flight. With three calls in quick
// succession, one run can answer all three handlers. A null completion still triggers a run.
void FullDiskAccessMonitor::schedule(std::function<void(Status)> completion) {
  {
    std::lock_guard lock(stateLock_);
    if (completion) pendingRefreshHandlers_.push_back(std::move(completion));
    if (isRefreshInFlight_) return;
    isRefreshInFlight_ = true;
  }
  queue_->async([self = shared_from_this()] { self->performRefresh(); });
}

Evaluation FullDiskAccessMonitor::evaluate(const ProtectedResource& resource) const {
  const int error =
      resource.kind == Kind::file ? probes_.openFile(resource.url) : probes_.listDirectory(resource.url);
  return error == 0 ? Evaluation::accessible : classify(error);
}

// Runs on queue_. The probes happen without stateLock_, so cachedStatus() never waits for the
// disk.
void FullDiskAccessMonitor::performRefresh() {
  std::vector<Evaluation> evaluations;
  evaluations.reserve(protectedResources_.size());
  for (const ProtectedResource& resource : protectedResources_) evaluations.push_back(evaluate(resource));
  const Status result = aggregate(evaluations);
  Status previous = Status::unknown;
  {
    std::lock_guard lock(stateLock_);
    previous = cachedStatus_;
    cachedStatus_ = result;
  }
  // Logged only on the change to missing, so repeated refreshes without access don't repeat the
  // line.
  if (result == Status::missing && previous != Status::missing) logUnreadable(evaluations);
  std::vector<std::function<void(Status)>> handlers;
  {
    std::lock_guard lock(stateLock_);
    // Taking the handlers and clearing the flag must share one lock. A handler added before this
    // point is answered by this run, and one added after it starts a new run; split apart, a
    // handler could be left waiting.
    handlers.swap(pendingRefreshHandlers_);
    isRefreshInFlight_ = false;
  }
  runtime::mainQueue().async(
      [self = shared_from_this(), result, handlers = std::move(handlers)]() mutable {
        self->publish(result, std::move(handlers));
      });
}

// One line says where the program looked and what it found, so that a person can see why the
// window asks for access: the home folder and each probed item under it.
void FullDiskAccessMonitor::logUnreadable(const std::vector<ProtectedResource::Evaluation>& evaluations) const {
  std::string probed;
  // The evaluations are in the same order as protectedResources_, so one index pairs an item with
  // its outcome, as in "Library/Messages unreadable, Library/Messages/chat.db absent".
  for (std::size_t i = 0; i < protectedResources_.size() && i < evaluations.size(); ++i) {
    if (!probed.empty()) probed += ", ";
    probed += protectedResources_[i].url.lexically_relative(home_).string();
    probed += evaluations[i] == Evaluation::accessible    ? " readable"
              : evaluations[i] == Evaluation::unavailable ? " absent"
                                                          : " unreadable";
  }
  logger().notice("full_disk_access_missing home=%{public}s probed=%{public}s", home_.string(), probed);
}

// Runs on the main queue. The status is set before the handlers are called, so a handler that
// reads it sees the new value.
void FullDiskAccessMonitor::publish(Status result, std::vector<std::function<void(Status)>> handlers) {
  const Status old = status_.get();
  status_.set(result);
  logChange(old, result);
  for (auto& handler : handlers) handler(result);
}

// Returns the first of the three folders that exists, otherwise the deepest existing folder on the
// way to one of them, and home itself if there is none.
std::filesystem::path FullDiskAccessMonitor::settingsFolder(const std::filesystem::path& home) {
  const std::filesystem::path folders[] = {home / "Library/Messages", home / "Library/Application Support/AddressBook",
                                           home / "Library/Application Support/CallHistoryDB"};
  std::error_code error;
  for (const std::filesystem::path& folder : folders) {
    if (std::filesystem::is_directory(folder, error)) return folder;
  }
  std::filesystem::path nearest = home;
  for (const std::filesystem::path& folder : folders) {
    std::filesystem::path existing = folder;
    while (existing != home && existing.has_parent_path() && !std::filesystem::is_directory(existing, error)) {
      existing = existing.parent_path();
    }
    // Depth is the number of path components. With home /home/u and only "Library/Application
    // Support" present, the first folder climbs to Library (4 components, beating home's 3) and
    // the second to Application Support (5), which wins. The third ties at 5 and changes nothing.
    if (std::distance(existing.begin(), existing.end()) > std::distance(nearest.begin(), nearest.end())) {
      nearest = existing;
    }
  }
  return nearest;
}

std::string FullDiskAccessMonitor::settingsURL() {
  const std::filesystem::path folder = settingsFolder(runtime::AppFolders::home());
  // Converting through GLib escapes characters such as the space in "Application Support", which
  // becomes %20. It returns null on failure, for instance for a relative path.
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  std::string url = uri != nullptr ? uri : "file://" + folder.string();
  g_free(uri);
  return url;
}

void FullDiskAccessMonitor::openFullDiskAccessSettings() {
  URLOpener opener;
  {
    std::lock_guard lock(openerLock());
    // Copied under the lock and called after its release, so an opener may itself call
    // setURLOpener() without deadlocking.
    opener = installedOpener();
  }
  const std::string url = settingsURL();
  if (opener) {
    opener(url);
  } else {
    openWithDesktop(url);
  }
  logger().notice("full_disk_access_settings_opened");
}

// Returns the previous opener so that a caller can put it back later. Passing an empty function
// restores xdg-open.
FullDiskAccessMonitor::URLOpener FullDiskAccessMonitor::setURLOpener(URLOpener opener) {
  std::lock_guard lock(openerLock());
  return std::exchange(installedOpener(), std::move(opener));
}

}  // namespace pandrel::syncrun
