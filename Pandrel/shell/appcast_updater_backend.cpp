/*
 * Carries an update from the feed to the installed program in two stages. Both startUpdater() and
 * checkForUpdates() lead to beginCheck(), which runs performCheck() on the thread pool and brings
 * the outcome back to finishCheck() on the main queue. There a verified download becomes ready_,
 * the delegate is told and the next check is scheduled. The program folder is not touched until
 * installOnQuit(), which first stops a running check, because check and installation share the
 * staging folder. installAndRelaunch() only notes the wish to relaunch and asks the application to
 * quit.
 */
#include "appcast_updater_backend.h"

#include <system_error>
#include <utility>

#include "application_relaunch.h"
#include "core/connect/curl_http_client.h"
#include "core/url.h"
#include "runtime/main_queue.h"
#include "runtime/thread_pool.h"
#include "update_archive.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFeedTimeout{60};
constexpr std::chrono::minutes kArchiveTimeout{30};

// Feeds and archives travel over https; plain http only to this machine (a test feed).
bool isSecureUpdateURL(std::string_view address) {
  const std::optional<core::URL> url = core::URL::parse(address);
  if (!url || !url->scheme() || !url->host()) return false;
  const std::string scheme = core::asciiLowercase(*url->scheme());
  const std::string host = core::asciiLowercase(*url->host());
  const bool loopback = host == "127.0.0.1" || host == "::1" || host == "localhost";
  return scheme == "https" || (scheme == "http" && loopback);
}

UpdateDescription describe(const AppcastItem& item) { return {item.displayVersion, item.version}; }

}  // namespace

// The path joins the install folder with the running executable's file name, so after the swap it
// names the new program. An update must therefore keep that file name.
void relaunchInstalledProgram(const std::filesystem::path& installFolder) {
  try {
    relaunchAfterExit(installFolder / runningExecutable().filename());
  } catch (const std::system_error& error) {
    PandrelLog::logger(PandrelLogCategory::updates).error("update_relaunch_failed error=%{public}s", error.what());
  }
}

// What performCheck() hands to finishCheck(); `item` is set for `ready` alone. `alreadyReady`
// means that the feed offers nothing above the update already staged, and `cancelled` that the
// check was stopped and has nothing to report.
struct AppcastUpdaterBackend::CheckOutcome {
  enum class Kind { upToDate, ready, alreadyReady, failed, cancelled };
  Kind kind = Kind::failed;
  std::optional<AppcastItem> item;
};

AppcastUpdaterBackend::AppcastUpdaterBackend(AppcastUpdaterOptions options, UpdaterDelegate& delegate)
    : options_(std::move(options)), delegate_(delegate), logger_(PandrelLog::logger(PandrelLogCategory::updates)) {
  // Defaults are filled in on options_, since the parameter has already been moved from.
  if (!options_.http) options_.http = std::make_shared<connect::CurlHTTPClient>();
  if (!options_.relaunch) {
    // The folder is captured by value, so the function does not depend on this object's lifetime.
    options_.relaunch = [installFolder = options_.installFolder] { relaunchInstalledProgram(installFolder); };
  }
}

std::shared_ptr<AppcastUpdaterBackend> AppcastUpdaterBackend::create(AppcastUpdaterOptions options,
                                                                     UpdaterDelegate& delegate) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr, because beginCheck() calls shared_from_this().
  return std::shared_ptr<AppcastUpdaterBackend>(new AppcastUpdaterBackend(std::move(options), delegate));
}

SoftwareUpdater::BackendFactory AppcastUpdaterBackend::factory(
    std::function<void(AppcastUpdaterOptions&)> customize,
    std::function<void(const std::shared_ptr<AppcastUpdaterBackend>&)> created) {
  return [customize = std::move(customize), created = std::move(created)](const UpdaterConfiguration& configuration,
                                                                          UpdaterDelegate& delegate) {
    AppcastUpdaterOptions options;
    options.configuration = configuration;
    // Without a build version the text is empty, newestUpdate() then finds nothing, and checks end
    // as up to date.
    options.runningVersion = AppInfo::main().buildVersion.value_or("");
    options.installFolder = runningExecutable().parent_path();
    // Runs after the defaults are set, so the caller can replace any of them.
    if (customize) customize(options);
    std::shared_ptr<AppcastUpdaterBackend> backend = create(std::move(options), delegate);
    if (created) created(backend);
    return std::shared_ptr<UpdaterBackend>(backend);
  };
}

AppcastUpdaterBackend::~AppcastUpdaterBackend() {
  nextCheck_.cancel();
  if (check_) {
    check_->cancel();
    check_->wait();
  }
}

// The suffix is appended to the text, giving /opt/Pandrel.update for /opt/Pandrel. Joining with
// the path operator would put the staging folder inside the folder it is to replace.
fs::path AppcastUpdaterBackend::stagingFolder() const { return options_.installFolder.string() + ".update"; }

void AppcastUpdaterBackend::startUpdater() {
  // A second start does nothing. Until the first one canCheck_ is false, so checkForUpdates() has
  // no effect either.
  if (started_) return;
  started_ = true;
  canCheck_.set(true);
  beginCheck(false);
}

void AppcastUpdaterBackend::checkForUpdates() {
  if (!canCheck_.get()) return;
  beginCheck(true);
}

void AppcastUpdaterBackend::scheduleNextCheck() {
  // Cancelling first keeps at most one timer pending. The interval runs from the end of a check,
  // as finishCheck() calls this, and the weak pointer keeps a waiting timer from holding the
  // backend alive.
  nextCheck_.cancel();
  nextCheck_ = runtime::mainQueue().after(options_.checkInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->beginCheck(false);
  });
}

void AppcastUpdaterBackend::beginCheck(bool userInitiated) {
  // One check at a time: two would write to the same staging folder.
  if (check_ && !check_->isFinished()) return;
  canCheck_.set(false);
  nextCheck_.cancel();
  // The task keeps the backend alive until it has handed its outcome to the main queue.
  std::optional<std::string> readyVersion;
  // Copied here on the main queue, because ready_ belongs to it and the pool thread must not read
  // it.
  if (ready_) readyVersion = ready_->version;
  check_ = runtime::detached(runtime::ThreadPool::shared(), [self = shared_from_this(), userInitiated,
                                                             readyVersion](std::stop_token stop) {
    CheckOutcome outcome = self->performCheck(stop, readyVersion);
    // The weak pointer lets an outcome lapse when the backend is gone by the time the main queue
    // gets to it.
    runtime::mainQueue().async([weak = std::weak_ptr(self), outcome = std::move(outcome), userInitiated]() mutable {
      if (auto backend = weak.lock()) backend->finishCheck(std::move(outcome), userInitiated);
    });
  });
}

// Runs on a pool thread and reads no member but options_ and logger_. Each test comes before the
// costlier step it guards: address before request, declared length before download, signature
// before unpacking.
AppcastUpdaterBackend::CheckOutcome AppcastUpdaterBackend::performCheck(
    std::stop_token stop, const std::optional<std::string>& readyVersion) const {
  using Kind = CheckOutcome::Kind;
  if (!isSecureUpdateURL(options_.configuration.feedURL)) {
    logger_.error("update_check_failed reason=insecure_url");
    return {Kind::failed, std::nullopt};
  }
  connect::HTTPRequest feedRequest;
  feedRequest.url = options_.configuration.feedURL;
  feedRequest.method = "GET";
  feedRequest.timeout = kFeedTimeout;
  feedRequest.maxResponseBytes = kAppcastMaxBytes;
  const connect::HTTPResponse feed = options_.http->perform(feedRequest, stop);
  // Asked before the error is looked at, so that a request broken off by the stop is not logged as
  // a network failure.
  if (stop.stop_requested()) return {Kind::cancelled, std::nullopt};
  if (feed.error) {
    logger_.error("update_check_failed reason=network code=%{public}d", static_cast<int>(feed.error->code));
    return {Kind::failed, std::nullopt};
  }
  // Success is 200 alone; another 2xx status counts as a failure too.
  if (feed.statusCode != 200) {
    logger_.error("update_check_failed reason=http_status status=%{public}d", feed.statusCode);
    return {Kind::failed, std::nullopt};
  }
  Appcast appcast;
  try {
    appcast = parseAppcast(feed.body);
  } catch (const AppcastError& error) {
    logger_.error("update_check_failed reason=malformed_feed error=%{public}s", error.what());
    return {Kind::failed, std::nullopt};
  }
  std::optional<AppcastItem> item = newestUpdate(appcast, options_.runningVersion);
  if (!item) {
    logger_.info("update_check_finished result=up_to_date items=%{public}llu skipped=%{public}llu",
                 static_cast<unsigned long long>(appcast.items.size()),
                 static_cast<unsigned long long>(appcast.skippedItems));
    return {Kind::upToDate, std::nullopt};
  }

  // The update already waiting in the staging folder is not fetched again.
  if (readyVersion && compareVersions(*readyVersion, item->version) >= 0) return {Kind::alreadyReady, std::nullopt};
  // Refers into `item`, which must therefore stay intact until the last log line; it is moved from
  // only in the final return.
  const std::string& version = item->displayVersion;
  if (item->archiveLength && *item->archiveLength > options_.maxArchiveBytes) {
    logger_.error("update_archive_rejected reason=too_large version=%{public}s", version);
    return {Kind::failed, std::nullopt};
  }
  // The feed's own address says nothing about where its items point, so the archive address is
  // tested by itself.
  if (!isSecureUpdateURL(item->archiveURL)) {
    logger_.error("update_archive_rejected reason=insecure_url version=%{public}s", version);
    return {Kind::failed, std::nullopt};
  }
  connect::HTTPRequest archiveRequest;
  archiveRequest.url = item->archiveURL;
  archiveRequest.method = "GET";
  archiveRequest.timeout = kArchiveTimeout;
  // A declared length also caps the download: with length 12 no more than 12 bytes are asked for.
  // A body the client gives up on as too long is logged as too_large, while a shorter one is
  // caught by the length comparison below.
  archiveRequest.maxResponseBytes = item->archiveLength.value_or(options_.maxArchiveBytes);
  const connect::HTTPResponse archive = options_.http->perform(archiveRequest, stop);
  if (stop.stop_requested()) return {Kind::cancelled, std::nullopt};
  if (archive.error) {
    const bool tooLarge = archive.error->code == connect::HTTPError::Code::dataLengthExceedsMaximum;
    logger_.error("update_archive_rejected reason=%{public}s version=%{public}s", tooLarge ? "too_large" : "network",
                  version);
    return {Kind::failed, std::nullopt};
  }
  if (archive.statusCode != 200) {
    logger_.error("update_archive_rejected reason=http_status status=%{public}d version=%{public}s", archive.statusCode,
                  version);
    return {Kind::failed, std::nullopt};
  }
  if (item->archiveLength && archive.body.size() != *item->archiveLength) {
    logger_.error("update_archive_rejected reason=length_mismatch version=%{public}s", version);
    return {Kind::failed, std::nullopt};
  }
  // Nothing of the archive is kept before its signature holds.
  if (!verifyUpdateSignature(archive.body, item->edSignature, options_.configuration.publicKey)) {
    logger_.error("update_archive_rejected reason=bad_signature version=%{public}s", version);
    return {Kind::failed, std::nullopt};
  }
  std::error_code ignored;
  // Removes what an earlier check or run left behind; a missing folder is no error, and the error
  // code form does not throw. A check that fails before this step leaves an earlier staged update
  // alone.
  fs::remove_all(stagingFolder(), ignored);
  try {
    unpackUpdateArchive(archive.body, stagingFolder());
    // The signature does not cover the feed's version: the archive must be the build offered.
    checkUnpackedVersion(stagingFolder(), item->version, options_.runningVersion);
  } catch (const UpdateArchiveError& error) {
    // The version check can fail after a complete unpacking, so the folder is removed here for
    // both calls.
    fs::remove_all(stagingFolder(), ignored);
    logger_.error("update_archive_rejected reason=%{public}s version=%{public}s error=%{public}s", error.reason(),
                  version, error.what());
    return {Kind::failed, std::nullopt};
  }
  logger_.notice("update_downloaded version=%{public}s bytes=%{public}llu", version,
                 static_cast<unsigned long long>(archive.body.size()));
  return {Kind::ready, std::move(item)};
}

void AppcastUpdaterBackend::finishCheck(CheckOutcome outcome, bool userInitiated) {
  using Kind = CheckOutcome::Kind;
  // Cleared before the delegate and the presenter are called, so that they find no check under
  // way.
  check_.reset();
  canCheck_.set(true);
  if (started_) scheduleNextCheck();
  if (outcome.kind == Kind::cancelled) return;

  UserUpdateCheckResult result;
  if (outcome.kind == Kind::ready) {
    ready_ = describe(*outcome.item);
    // The delegate may keep this function for longer than the backend lives, hence the weak
    // pointer.
    delegate_.noteUpdateReadyForInstallOnQuit(*ready_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->installAndRelaunch();
    });
  }
  // An update staged by an earlier check counts as well: if 200 is ready and the feed still offers
  // 200, the user is told it is ready. A failed check is reported as failed even then.
  if (ready_ && outcome.kind != Kind::failed) {
    result.kind = UserUpdateCheckResult::Kind::ready;
    result.update = ready_;
  } else if (outcome.kind == Kind::failed) {
    result.kind = UserUpdateCheckResult::Kind::failed;
  }
  // Scheduled checks stay silent towards the user; the delegate has heard of a new update either
  // way.
  if (userInitiated && options_.presenter) options_.presenter(result);
}

void AppcastUpdaterBackend::installAndRelaunch() {
  if (!ready_) return;
  auto relaunchNow = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Set before quitting is asked for, because installOnQuit() reads it and may run within that
    // call.
    self->relaunchRequested_ = true;
    if (self->options_.quitApplication) self->options_.quitApplication();
  };
  // When the delegate postpones, it holds relaunchNow and can call it later; otherwise it runs at
  // once.
  if (delegate_.shouldPostponeRelaunch(*ready_, relaunchNow)) return;
  relaunchNow();
}

bool AppcastUpdaterBackend::installOnQuit() {
  nextCheck_.cancel();
  if (check_) {
    // The check may be writing to the staging folder, so it has to end before the folder is
    // swapped in. Its own result is not installed, as only finishCheck() sets ready_.
    check_->cancel();
    check_->wait();
    check_.reset();
  }
  if (!ready_) return false;
  // Taken out of ready_ before the attempt, so a second call returns false and a failed
  // installation is not tried again.
  const UpdateDescription update = *std::exchange(ready_, std::nullopt);
  try {
    replaceInstallFolder(options_.installFolder, stagingFolder());
  } catch (const UpdateArchiveError& error) {
    logger_.error("update_install_failed reason=%{public}s version=%{public}s error=%{public}s", error.reason(),
                  update.displayVersion, error.what());
    return false;
  }
  logger_.notice("update_installed version=%{public}s", update.displayVersion);
  // Reached only after a successful swap; an ordinary quit installs the update without starting
  // the program again.
  if (relaunchRequested_ && options_.relaunch) options_.relaunch();
  return true;
}

}  // namespace pandrel::shell
