// Whether this program may read the user's protected data (the Messages, Contacts and call-history
// stores under the home folder).
//
// There is no system query for that right, so the monitor probes a fixed list of six files and
// folders under the home folder and derives one Status from what the probes report. On Linux the
// answer is simply whether those files are readable by this user; the probes are the same.
//
// Two copies of the answer: `status`, published on the main queue for the user interface, and
// `cachedStatus()`, readable from any thread under a lock, which the sync run's gate reads
// synchronously from its own queue without ever waiting for a probe.
//
// Threads. Probes run on the monitor's serial queue, one refresh at a time; refreshes asked for
// while one is in flight join it. `status` is assigned, and completions are called, only on the
// main queue (runtime/main_queue.h), after the cached copy has been updated. All members are safe
// from any thread. The refresh work keeps the monitor alive until it has published.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/observable.h"
#include "runtime/queue.h"

namespace pandrel::syncrun {

class FullDiskAccessMonitor : public std::enable_shared_from_this<FullDiskAccessMonitor> {
 public:
  enum class Status { unknown, granted, missing };

  // One probed item, relative paths resolved under the home folder.
  struct ProtectedResource {
    enum class Kind { file, directory };
    // accessible; unavailable: the item does not exist; denied: any other failure.
    enum class Evaluation { accessible, unavailable, denied };
    std::filesystem::path url;
    Kind kind = Kind::file;
    friend bool operator==(const ProtectedResource&, const ProtectedResource&) = default;
  };

  // How a probe reaches the file system: each returns 0, or the errno of the first failing step.
  // The system's probes open a file for reading and close it again, and read a folder's attributes
  // and then list it whole. Tests wrap them (a process running as root reads everything, so a
  // refused folder can only be shown through this seam).
  struct FileProbes {
    std::function<int(const std::filesystem::path&)> openFile;
    std::function<int(const std::filesystem::path&)> listDirectory;
    static FileProbes system();
  };

  // Hands a link to the desktop's URL opener; returns whether something opened it.
  using URLOpener = std::function<bool(const std::string& url)>;

  // The folder that stands for the Full Disk Access list on Linux, where reading rights are plain
  // file permissions: the first of the folders the program reads (Library/Messages, then
  // Library/Application Support/AddressBook, then Library/Application Support/CallHistoryDB, under
  // `home`) that exists; when none does, the deepest existing folder on the way to one of them (at
  // least `home`). This is where the user puts or unlocks the files.
  static std::filesystem::path settingsFolder(const std::filesystem::path& home);
  // What openFullDiskAccessSettings() hands to the opener: the file URL of settingsFolder() under
  // the user's home folder (runtime::AppFolders::home()), looked up now.
  static std::string settingsURL();

  // The process's monitor, made on first use over the user's home folder (runtime::AppFolders::home())
  // and a serial queue labelled with the bundle identifier + ".full-disk-access"; never released.
  static std::shared_ptr<FullDiskAccessMonitor> shared();

  // A monitor probing under `home` on `queue`. Starts at `unknown` and schedules its first refresh
  // at once.
  static std::shared_ptr<FullDiskAccessMonitor> create(const std::filesystem::path& home,
                                                       std::shared_ptr<runtime::Queue> queue,
                                                       FileProbes probes = FileProbes::system());

  // The six probed items, in probing order.
  static std::vector<ProtectedResource> protectedResources(const std::filesystem::path& home);
  // An errno of a failed probe: ENOENT is `unavailable`, everything else `denied`.
  static ProtectedResource::Evaluation classify(int error);
  // any denied: missing; else any accessible: granted; else (all unavailable, or none): missing.
  static Status aggregate(const std::vector<ProtectedResource::Evaluation>& evaluations);

  FullDiskAccessMonitor(const FullDiskAccessMonitor&) = delete;
  FullDiskAccessMonitor& operator=(const FullDiskAccessMonitor&) = delete;

  // The published answer (main queue); observers receive every assignment, repeats included.
  const runtime::Observable<Status>& status() const { return status_; }
  // The last probe result, read under the lock; any thread.
  Status cachedStatus() const;

  // Schedules a probe unless one is in flight; returns at once.
  void refresh();
  // As refresh(); `completion` is called once, on the main queue, with the result of the refresh in
  // flight or the one this call starts, after `status` was assigned; completions run in the order
  // they were registered.
  void refresh(std::function<void(Status)> completion);

  // Opens what stands for the Full Disk Access list (settingsURL(): the desktop's file manager at
  // the folder of the user's Messages, Contacts or call history) through the URL opener and logs
  // "full_disk_access_settings_opened"; the opener's answer is ignored.
  static void openFullDiskAccessSettings();
  // Replaces the URL opener (nullptr restores the desktop's); returns the previous one. The desktop's
  // opener runs `xdg-open URL` (found on PATH, no shell in between) and does not wait for it.
  static URLOpener setURLOpener(URLOpener opener);

 private:
  FullDiskAccessMonitor(const std::filesystem::path& home, std::shared_ptr<runtime::Queue> queue, FileProbes probes);

  void schedule(std::function<void(Status)> completion);
  void performRefresh();
  ProtectedResource::Evaluation evaluate(const ProtectedResource& resource) const;
  void publish(Status result, std::vector<std::function<void(Status)>> handlers);
  // Logs "full_disk_access_missing" with the home folder and what each probe found.
  void logUnreadable(const std::vector<ProtectedResource::Evaluation>& evaluations) const;

  runtime::Observable<Status> status_{Status::unknown};
  std::shared_ptr<runtime::Queue> queue_;
  mutable std::mutex stateLock_;
  Status cachedStatus_ = Status::unknown;                           // guarded by stateLock_
  bool isRefreshInFlight_ = false;                                   // guarded by stateLock_
  std::vector<std::function<void(Status)>> pendingRefreshHandlers_;  // guarded by stateLock_
  FileProbes probes_;
  std::filesystem::path home_;
  std::vector<ProtectedResource> protectedResources_;
};

// The case name: "unknown", "granted", "missing".
std::string_view rawValue(FullDiskAccessMonitor::Status status);

}  // namespace pandrel::syncrun
