// The journey reporter: the one place through which the program records journey events.
//
// OnboardingJourneyReporter owns the journey journal (journeys/journey_journal.h). It loads it once,
// from "JourneyHistory/pending.json" in Application Support, binds it to the signed-in user and
// device (read from the keychain) before every recording, records "app_foregrounded" and
// "app_backgrounded" when the application's activity changes, publishes the current journey session
// (JourneyCorrelation, and `onSessionChanged`), writes the journal back whole after every change
// and asks for an upload of pending events.
//
// Threads. Its state lives on the main queue (runtime/main_queue.h): the instance operations below
// marked "main queue" must be called from main-queue work (tests, driving a ManualQueue, may call
// them from the driving thread while no queue work runs). The "any thread" operations first read the
// keychain (and, for recordings, the caller's task-local JourneyOperationContext) on the calling
// thread, then post work of their own to the main queue and return at once. Nothing is reported to
// callers and nothing is logged: what cannot be attributed or stored is dropped.
//
// The file. The folder "JourneyHistory" is made (with any missing parents) mode 0700 and set to 0700;
// the journal is written to a temporary file beside "pending.json", created mode 0600, flushed, and
// renamed over it, so the file is always a whole journal and never readable by others
// (runtime/atomic_file.h). Each write first removes the temporary files that processes killed
// mid-write left in the folder. Linux has no
// backup-exclusion flag, so none is set. A missing, unreadable or undecodable file (a folder in its
// place included) gives a fresh journal; the next successful write replaces it.
//
// Activation: the platform-state provider posts the two notifications below through
// NotificationCenter::defaultCenter(); start() observes them for the reporter's lifetime.
//
// Upload: pending events go to the service in batches (journey_batch_upload.h) from at most one
// upload task, started by scheduleUpload() after start(), after each stored recording, capture or
// activation event, and after authenticationChanged(). A sign-out (resetForLogout) ends the task:
// its wait is cancelled, and the answer of a call in flight is ignored. A reporter made without an
// upload endpoint never sends.
//
// Closing: the upload's token fetches and calls run on the shared pool and read the keychain (and
// so the settings store it was configured with) and the main queue. A program closes the reporter
// (close(), closeShared()) before those go away at its end; after that nothing of the reporter runs
// on the pool and nothing is sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret_bytes.h"
#include "journeys/journey_batch_upload.h"
#include "journeys/journey_correlation.h"
#include "journeys/journey_event_details.h"
#include "journeys/journey_journal.h"
#include "runtime/application_activity.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/subscription.h"
#include "runtime/task.h"

namespace pandrel::journeys {

class OnboardingJourneyReporter : public std::enable_shared_from_this<OnboardingJourneyReporter> {
 public:
  using SessionCallback = std::function<void(const std::optional<JourneySessionContext>&)>;

  // The signed-in user and device as the keychain holds them; both absent when nobody is signed in.
  struct Owner {
    std::optional<std::string> userId;
    std::optional<std::string> deviceId;
    friend bool operator==(const Owner&, const Owner&) = default;
  };

  // Application Support's "JourneyHistory/pending.json"; absent when there is no Application Support.
  static std::optional<std::filesystem::path> defaultFileURL();

  // A reporter over the journal at `fileURL` (absent: memory only, never written). Loads the file
  // now (see above); a journal of another wire version than 2, or none, is brought to 2: not
  // completed, no current session, events, sessions and owner kept. Writes nothing. Uploads go to
  // `upload`; without one nothing is ever sent.
  static std::shared_ptr<OnboardingJourneyReporter> create(std::optional<std::filesystem::path> fileURL,
                                                           JourneyDeviceMetadata metadata,
                                                           std::optional<JourneyUploadEndpoint> upload = std::nullopt);

  // The process's reporter, made on first access (once, from any thread) over defaultFileURL(),
  // JourneyDeviceMetadata::current() and JourneyUploadEndpoint::standard(); never released.
  static OnboardingJourneyReporter& shared();

  // ---- Any thread: on shared() ----
  static void record(const std::string& name, std::optional<JourneyEventDetails> details = std::nullopt,
                     std::optional<std::string> sentryTraceId = std::nullopt);
  static void record(std::vector<JourneyOperationHistory::Entry> entries);
  static void authenticationChanged();
  static void resetForLogout();
  // At the program's end, from its main thread (or main-queue work): close() on the process's
  // reporter when it was ever made; nothing otherwise.
  static void closeShared();

  // ---- Any thread: the same on this instance ----
  // One entry named `name` at the current time.
  void recordEvent(const std::string& name, std::optional<JourneyEventDetails> details = std::nullopt,
                   std::optional<std::string> sentryTraceId = std::nullopt);
  // Records the entries in order, under the caller's operation context. An empty list does nothing
  // at all. The list is dropped when the owner cannot be read now, or when it is another owner by the
  // time the main queue runs the recording.
  void recordEntries(std::vector<JourneyOperationHistory::Entry> entries);
  // After a sign-in or a restored sign-in: start(), re-bind the owner, ask for an upload.
  void noteAuthenticationChanged();
  // On sign-out: a new upload generation, the running upload cancelled, an empty journal that does
  // not track, the absent session published and written.
  void requestResetForLogout();

  // ---- Main queue, or the thread that drives it (not a pool thread) ----
  // Ends the uploads for good: the upload task is stopped, no new one starts, upload calls in
  // flight are cancelled and the answers of work in flight are not applied. Returns once no work of
  // the reporter runs on the pool any more (a token refresh in flight is waited for: its own time-out
  // bounds it). Recordings still reach the journal. Calling it again does nothing more.
  void close();

  // ---- Main queue ----
  void setOnSessionChanged(SessionCallback callback) { onSessionChanged_ = std::move(callback); }
  // Once: ends the journal's current session (the first recording of this run starts a new one),
  // observes activation and asks for an upload of what earlier runs left.
  void start();
  // Records into a captured session, if `context` still names the keychain's owner and the journal.
  void recordCaptured(const std::string& name, const JourneySessionContext& context, const std::string& operationId,
                      const JourneyEventDetails& details);
  // Opens or continues a session for work that outlives the moment. Absent when the owner cannot be
  // read, the journal is completed or out of sessions, or the journal could not be written.
  std::optional<JourneySessionContext> captureSession();

  // Activation handlers (what the observers run).
  void handleDidBecomeActive();
  void handleDidResignActive();

  // ---- Main queue: state ----
  const OnboardingJourneyBuffer& buffer() const { return buffer_; }
  const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
  const JourneyDeviceMetadata& metadata() const { return metadata_; }
  const std::string& generation() const { return generation_; }
  bool started() const { return started_; }
  const std::optional<runtime::Date>& backgroundedAt() const { return backgroundedAt_; }
  // How many times an upload was asked for.
  std::size_t uploadRequestCount() const { return uploadRequests_; }
  // The running upload task (invalid when none runs).
  const runtime::TaskHandle& sender() const { return sender_; }
  // Token fetches and upload calls of the upload task running on the pool now.
  std::size_t uploadCallsInFlight() const { return uploadCallsInFlight_; }
  bool closed() const { return closed_; }

  OnboardingJourneyReporter(const OnboardingJourneyReporter&) = delete;
  OnboardingJourneyReporter& operator=(const OnboardingJourneyReporter&) = delete;

 private:
  OnboardingJourneyReporter(std::optional<std::filesystem::path> fileURL, JourneyDeviceMetadata metadata,
                            std::optional<JourneyUploadEndpoint> upload);

  // The upload (journey_batch_upload.cpp).
  struct UploadTask;
  using OutcomeHandler = std::function<void(JourneyUploadOutcome)>;
  // The access token of one batch, in wiped storage until its header is built; none for a batch
  // that goes out without one. Shared because the hand-over between queues copies its callables.
  using BearerToken = std::shared_ptr<const crypto::SecretBytes>;
  static void runUploadRound(const std::weak_ptr<OnboardingJourneyReporter>& weak, const std::shared_ptr<UploadTask>& task);
  static void afterUploadAttempt(const std::weak_ptr<OnboardingJourneyReporter>& weak,
                                 const std::shared_ptr<UploadTask>& task, JourneyUploadOutcome outcome);
  void uploadNextBatch(const std::shared_ptr<UploadTask>& task, OutcomeHandler done);
  void sendBatch(const std::shared_ptr<UploadTask>& task, const Owner& owner, const std::string& sourceId,
                 std::vector<OnboardingJourneyEvent> batch, BearerToken accessToken, OutcomeHandler done);
  JourneyUploadOutcome applyUploadAnswer(const Owner& owner, const std::vector<OnboardingJourneyEvent>& batch,
                                         int status);
  // The reporter's work on the shared pool, counted so that close() can wait for it; shared with
  // that work, which may outlive the reporter.
  struct PoolWork;
  // Runs `work` on the shared pool (its stop token is requested by close()) and `then` with its
  // result back on the main queue, unless the reporter is gone or closed by then. Nothing once closed.
  template <class Result>
  void offMainQueue(std::function<Result(std::stop_token)> work,
                    std::function<void(OnboardingJourneyReporter&, Result)> then);
  void stopUpload();

  // The keychain's owner; none when it cannot be read (a locked keychain, a user without a device).
  static std::optional<Owner> currentOwner();
  static runtime::Date now();

  void recordOnMain(const Owner& owner, const std::vector<JourneyOperationHistory::Entry>& entries,
                    const std::optional<JourneySessionContext>& session, const std::optional<std::string>& operationId);
  void publishSession();
  bool persist();
  void scheduleUpload();
  void rebindOwner();
  void resetJournal();

  SessionCallback onSessionChanged_;
  JourneyDeviceMetadata metadata_;
  OnboardingJourneyBuffer buffer_;
  std::optional<std::filesystem::path> fileURL_;
  runtime::TaskHandle sender_;  // the running upload, if any
  std::vector<runtime::Subscription> observers_;
  std::string generation_;
  bool started_ = false;
  std::optional<runtime::Date> backgroundedAt_;
  std::size_t uploadRequests_ = 0;
  std::optional<JourneyUploadEndpoint> upload_;
  std::shared_ptr<UploadTask> waitingTask_;  // the upload task while it waits between attempts
  std::weak_ptr<UploadTask> uploadTask_;     // the upload task last started, while it lives
  runtime::CancelHandle uploadWait_;
  std::size_t uploadCallsInFlight_ = 0;
  std::shared_ptr<PoolWork> poolWork_;
  bool closed_ = false;
};

// Reading the journal file as the reporter does: the journal, or none for a missing, unreadable or
// undecodable file.
std::optional<OnboardingJourneyBuffer> readJourneyJournal(const std::filesystem::path& file);

}  // namespace pandrel::journeys
