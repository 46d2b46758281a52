/*
 * Records journey events into a journal held in memory and in one private file, and asks for an
 * upload once an event is on disk. Calls from other threads take the owner and the operation
 * context where they are made, then queue the work on the main queue. There the journal is bound
 * to the owner the keychain names, the event is appended, the session is published and the file is
 * replaced, in that order. App activation notices and captured operations follow the same steps.
 * buffer_ has no lock here, so code that touches it must stay on the main queue.
 */
#include "journeys/journey_reporter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <utility>

#include "core/json_coding.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "runtime/app_folders.h"
#include "runtime/atomic_file.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::journeys {

namespace {

constexpr const char* kAppForegrounded = "app_foregrounded";
constexpr const char* kAppBackgrounded = "app_backgrounded";
// Version of the stored journal this code writes. The constructor resets the state of a journal
// with another version, or none, but keeps its events.
constexpr std::int64_t kWireVersion = 2;
// A journal holds at most 2000 events and 256 sessions; a file far larger than that is not ours.
constexpr off_t kMaxJournalFileBytes = 64 * 1024 * 1024;

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; false when close reports an error (a write that did not reach the file).
  bool reset() {
    if (fd_ < 0) return true;
    // fd_ becomes -1 before close runs, so the destructor does not close the number again after an
    // explicit reset, even one that failed.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0;
  }

 private:
  int fd_;
};

std::shared_ptr<OnboardingJourneyReporter>& sharedCell() {
  static auto* cell = new std::shared_ptr<OnboardingJourneyReporter>();  // never released
  return *cell;
}

// Set once the shared reporter is made, so that closing it at the end makes none.
std::atomic<bool>& sharedMade() {
  static std::atomic<bool> made{false};
  return made;
}

}  // namespace

// Reads a stored journal, or gives nothing when the file is missing, is not a regular file, is too
// large or does not decode; the caller cannot tell these apart. The constructor then goes on with
// its new, empty journal, and the next successful persist replaces the file.
std::optional<OnboardingJourneyBuffer> readJourneyJournal(const std::filesystem::path& file) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxJournalFileBytes) return std::nullopt;
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked again while reading, because the file may have grown since fstat. The text thus
    // passes the limit by at most one chunk.
    if (text.size() > static_cast<std::size_t>(kMaxJournalFileBytes)) return std::nullopt;
  }
  auto decoded = coding::decodeJSON<OnboardingJourneyBuffer>(text);
  if (decoded.isFailure()) return std::nullopt;
  return std::move(decoded).value();
}

// ---- Creation ----

std::optional<std::filesystem::path> OnboardingJourneyReporter::defaultFileURL() {
  const std::filesystem::path support = runtime::AppFolders::applicationSupport();
  if (support.empty()) return std::nullopt;
  return support / "JourneyHistory" / "pending.json";
}

OnboardingJourneyReporter::OnboardingJourneyReporter(std::optional<std::filesystem::path> fileURL,
                                                     JourneyDeviceMetadata metadata,
                                                     std::optional<JourneyUploadEndpoint> upload)
    : metadata_(std::move(metadata)),
      fileURL_(std::move(fileURL)),
      generation_(journal_format::newIdentifier()),
      upload_(std::move(upload)) {
  if (fileURL_) {
    if (auto stored = readJourneyJournal(*fileURL_)) buffer_ = std::move(*stored);
  }
  // A new journal has no version yet, so it passes through here too. For a stored one with another
  // version this clears the completed flag, so it records again, and ends its session, while
  // pending events stay.
  if (buffer_.wireVersion != kWireVersion) {
    buffer_.completed = false;
    buffer_.sessionId.reset();
    buffer_.lastActivity.reset();
    buffer_.wireVersion = kWireVersion;
  }
}

std::shared_ptr<OnboardingJourneyReporter> OnboardingJourneyReporter::create(
    std::optional<std::filesystem::path> fileURL, JourneyDeviceMetadata metadata,
    std::optional<JourneyUploadEndpoint> upload) {
  return std::shared_ptr<OnboardingJourneyReporter>(
      new OnboardingJourneyReporter(std::move(fileURL), std::move(metadata), std::move(upload)));
}

OnboardingJourneyReporter& OnboardingJourneyReporter::shared() {
  static std::once_flag once;
  std::call_once(once, [] {
    sharedCell() = create(defaultFileURL(), JourneyDeviceMetadata::current(), JourneyUploadEndpoint::standard());
    // Stored last, with release order: a thread that reads true in closeShared also sees the
    // filled cell.
    sharedMade().store(true, std::memory_order_release);
  });
  return *sharedCell();
}

void OnboardingJourneyReporter::closeShared() {
  if (sharedMade().load(std::memory_order_acquire)) sharedCell()->close();
}

// ---- Any thread ----

void OnboardingJourneyReporter::record(const std::string& name, std::optional<JourneyEventDetails> details,
                                       std::optional<std::string> sentryTraceId) {
  shared().recordEvent(name, std::move(details), std::move(sentryTraceId));
}

void OnboardingJourneyReporter::record(std::vector<JourneyOperationHistory::Entry> entries) {
  if (entries.empty()) return;  // not even the reporter is made
  shared().recordEntries(std::move(entries));
}

void OnboardingJourneyReporter::authenticationChanged() { shared().noteAuthenticationChanged(); }

void OnboardingJourneyReporter::resetForLogout() { shared().requestResetForLogout(); }

void OnboardingJourneyReporter::recordEvent(const std::string& name, std::optional<JourneyEventDetails> details,
                                            std::optional<std::string> sentryTraceId) {
  // The time is taken at the call, so waiting in the main queue does not shift the event.
  recordEntries({JourneyOperationHistory::Entry{name, now(), std::move(details), std::move(sentryTraceId)}});
}

void OnboardingJourneyReporter::recordEntries(std::vector<JourneyOperationHistory::Entry> entries) {
  if (entries.empty()) return;
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return;
  // Read on the calling thread, before the work is queued, so the entries keep the context in
  // force at the call.
  std::optional<JourneySessionContext> session = JourneyOperationContext::session();
  std::optional<std::string> operationId = JourneyOperationContext::operationId();
  runtime::mainQueue().async([self = shared_from_this(), owner = *owner, entries = std::move(entries),
                              session = std::move(session), operationId = std::move(operationId)] {
    self->recordOnMain(owner, entries, session, operationId);
  });
}

void OnboardingJourneyReporter::noteAuthenticationChanged() {
  runtime::mainQueue().async([self = shared_from_this()] {
    self->start();
    self->rebindOwner();
    self->scheduleUpload();
  });
}

void OnboardingJourneyReporter::requestResetForLogout() {
  runtime::mainQueue().async([self = shared_from_this()] { self->resetJournal(); });
}

// ---- Main queue ----

runtime::Date OnboardingJourneyReporter::now() { return runtime::mainQueue().clock().date(); }

// Has three results: a user with a device, an empty Owner when nobody is signed in, and nothing
// when the keychain cannot say. Callers treat the last as a reason not to bind or append, since
// binding to an empty Owner would drop the events of a signed-in user.
std::optional<OnboardingJourneyReporter::Owner> OnboardingJourneyReporter::currentOwner() {
  std::string userId;
  try {
    userId = KeychainHelper::loadUserId();
  } catch (const KeychainError& error) {
    if (error.kind() == KeychainError::Kind::noData) return Owner{};
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    return Owner{std::move(userId), KeychainHelper::loadDeviceId()};
  } catch (const std::exception&) {
    return std::nullopt;  // a user without a device, or a keychain that failed
  }
}

void OnboardingJourneyReporter::recordOnMain(const Owner& owner,
                                             const std::vector<JourneyOperationHistory::Entry>& entries,
                                             const std::optional<JourneySessionContext>& session,
                                             const std::optional<std::string>& operationId) {
  // The sign-in may change while the work waits in the queue. An event recorded under A that runs
  // after B signed in is dropped here instead of being filed under B.
  const std::optional<Owner> stillOwner = currentOwner();
  if (!stillOwner || *stillOwner != owner) return;
  for (const JourneyOperationHistory::Entry& entry : entries) {
    start();
    const std::optional<Owner> current = currentOwner();
    if (!current) continue;
    // Binding goes before the append, because a change of owner empties the journal and would take
    // the new event with it.
    buffer_.bindOwner(current->userId, current->deviceId);
    buffer_.append(entry.name, entry.occurredAt, metadata_, session, operationId, entry.details, entry.sentryTraceId);
    publishSession();
    if (persist()) scheduleUpload();
  }
}

void OnboardingJourneyReporter::start() {
  if (started_) return;
  started_ = true;
  // A session does not outlive the process: the id read from the file is dropped, so the first
  // event opens a new one. Events still pending stay in the journal.
  buffer_.sessionId.reset();
  buffer_.lastActivity.reset();
  // The observers hold a weak pointer, so they do not keep the reporter alive; work that runs
  // after its end finds nothing to lock and does nothing.
  const std::weak_ptr<OnboardingJourneyReporter> weak = weak_from_this();
  auto observe = [&](const char* name, void (OnboardingJourneyReporter::*handler)()) {
    observers_.push_back(runtime::NotificationCenter::defaultCenter().addObserver(
        name, [weak, handler](const runtime::Notification&) {
          // Handled in work of its own on the main queue, after the delivery has returned.
          runtime::mainQueue().async([weak, handler] {
            if (auto self = weak.lock()) ((*self).*handler)();
          });
        }));
  };
  observe(kApplicationDidBecomeActiveNotification, &OnboardingJourneyReporter::handleDidBecomeActive);
  observe(kApplicationDidResignActiveNotification, &OnboardingJourneyReporter::handleDidResignActive);
  scheduleUpload();
}

void OnboardingJourneyReporter::handleDidBecomeActive() {
  if (!buffer_.tracking || buffer_.completed) return;
  // After a break shorter than the timeout, lastActivity moves to now and append stays in the
  // session. After a longer one it is left as it was, and append's own idle check decides.
  if (backgroundedAt_ && now() - *backgroundedAt_ < OnboardingJourneyBuffer::kSessionIdleTimeout) {
    buffer_.lastActivity = now();  // a short break: the session goes on
  }
  backgroundedAt_.reset();
  const runtime::Date at = now();
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return;
  buffer_.bindOwner(owner->userId, owner->deviceId);
  buffer_.append(kAppForegrounded, at, metadata_);
  publishSession();
  if (persist()) scheduleUpload();
}

void OnboardingJourneyReporter::handleDidResignActive() {
  if (!buffer_.tracking || buffer_.completed) return;
  // Set before the append, whose idle check would otherwise count from the last event: someone who
  // read one screen for 40 minutes would get a new session just for the leaving event.
  buffer_.lastActivity = now();
  const runtime::Date at = now();
  if (const std::optional<Owner> owner = currentOwner()) {
    buffer_.bindOwner(owner->userId, owner->deviceId);
    buffer_.append(kAppBackgrounded, at, metadata_);
    publishSession();
    if (persist()) scheduleUpload();
  }
  // Noted even when the keychain could not name an owner, since the next activation measures the
  // break from here.
  backgroundedAt_ = now();
}

void OnboardingJourneyReporter::recordCaptured(const std::string& name, const JourneySessionContext& context,
                                               const std::string& operationId, const JourneyEventDetails& details) {
  // The context must name whoever the keychain says is signed in now.
  std::optional<std::string> userId;
  try {
    userId = KeychainHelper::loadUserId();
  } catch (const KeychainError& error) {
    if (error.kind() != KeychainError::Kind::noData) return;
  } catch (const std::exception&) {
    return;
  }
  if (!userId) {
    if (context.accountId || context.deviceId) return;
  } else {
    std::optional<std::string> deviceId;
    try {
      deviceId = KeychainHelper::loadDeviceId();
    } catch (const std::exception&) {
      return;
    }
    if (context.accountId != userId || context.deviceId != deviceId) return;
  }
  const runtime::Date at = now();
  start();
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return;
  buffer_.bindOwner(owner->userId, owner->deviceId);
  // append checks the context once more against the journal's source and its sessions, so one from
  // before a change of source is dropped.
  buffer_.append(name, at, metadata_, context, operationId, details);
  publishSession();
  if (persist()) scheduleUpload();
}

std::optional<JourneySessionContext> OnboardingJourneyReporter::captureSession() {
  start();
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return std::nullopt;
  buffer_.bindOwner(owner->userId, owner->deviceId);
  std::optional<JourneySessionContext> context = buffer_.ensureSession(now(), metadata_);
  publishSession();
  // The caller gets a context only once its session is on disk.
  if (!persist()) return std::nullopt;  // the session stays open in memory
  scheduleUpload();
  return context;
}

void OnboardingJourneyReporter::rebindOwner() {
  const std::optional<Owner> owner = currentOwner();
  if (!owner) return;
  buffer_.bindOwner(owner->userId, owner->deviceId);
  publishSession();
  persist();
}

void OnboardingJourneyReporter::resetJournal() {
  generation_ = journal_format::newIdentifier();
  stopUpload();
  buffer_.resetSource();
  publishSession();
  // Saving at once replaces the stored journal, so that a restart does not read the old one back.
  persist();
}

void OnboardingJourneyReporter::publishSession() {
  std::optional<JourneySessionContext> context;
  if (!buffer_.completed && buffer_.sessionId) {
    context = JourneySessionContext{buffer_.sourceId, *buffer_.sessionId, buffer_.ownerUserId, buffer_.ownerDeviceId};
  }
  JourneyCorrelation::shared().update(context);
  if (onSessionChanged_) onSessionChanged_(context);
}

bool OnboardingJourneyReporter::persist() {
  if (!fileURL_) return false;
  const std::filesystem::path folder = fileURL_->parent_path();
  // The journal's folders are made inside the folder that holds the data folder (the user's data
  // folder), never that folder itself: once it is gone (a test's scratch folder removed while a late
  // record arrives), a record writes nothing rather than making it again.
  struct stat base {};
  // For /u/data/JourneyHistory/pending.json the folder that must exist is /u.
  if (::stat(folder.parent_path().parent_path().c_str(), &base) != 0 || !S_ISDIR(base.st_mode)) return false;
  if (!runtime::AppFolders::ensureFolder(folder)) return false;
  // Also narrows a folder that already existed with wider rights.
  if (::chmod(folder.c_str(), 0700) != 0) return false;
  std::string bytes;
  try {
    // Encoding finishes in memory first, so a failure here leaves the stored file as it was.
    bytes = coding::encodeJSON(buffer_);
  } catch (const std::exception&) {
    return false;
  }
  // The temporary file is private (0600) from its creation, so the source token and owner ids are
  // never readable by others, not even between the write and the rename. What a process killed
  // mid-write left goes first.
  runtime::removeAbandonedTemporaries(folder);
  // The result counts as true on failure, hence the negation.
  return !runtime::replaceFileAtomically(*fileURL_, bytes);
}


}  // namespace pandrel::journeys
