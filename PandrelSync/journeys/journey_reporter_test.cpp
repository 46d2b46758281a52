// The journey reporter in virtual time, on a manual main queue, over an in-memory keychain and a
// temporary data folder: loading, activation, owners, captured sessions, sign-out and the file.
#include "journeys/journey_reporter.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "runtime/atomic_file_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/notification_center.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

// The modes of files just before rename() moves them into place, while a test watches. This program's
// own rename() stands in for the C library's (which it calls), so a journal write can be seen between
// its temporary file's last byte and the replace.
namespace rename_watch {
// Off by default, so renames made elsewhere in this program pass through unrecorded. Atomic
// because the replacement below may be entered from any thread.
std::atomic<bool> watching{false};
std::mutex mutex;
// One entry for each rename seen while watching, in the order they happened; appended under the
// mutex.
std::vector<mode_t> modes;
}  // namespace rename_watch

// A definition in the program itself is found before the C library's when symbols are resolved, so
// the code under test calls this one without knowing. The signature and noexcept have to agree
// with the declaration in the system header.
extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  // RTLD_NEXT searches after this program in the lookup order; a plain lookup by name would find
  // this very function and recurse without end. The static makes the lookup happen once, even with
  // several threads arriving together.
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  if (rename_watch::watching.load()) {
    struct stat st {};
    // Has to come before the real call, because afterwards the `from` name is gone. If stat fails,
    // nothing is recorded and the rename still runs, so the caller gets the real result and errno.
    if (::stat(from, &st) == 0) {
      std::lock_guard lock(rename_watch::mutex);
      // The mask drops the file-type bits: a regular file's 0100600 is kept as 0600.
      rename_watch::modes.push_back(st.st_mode & 07777);
    }
  }
  return real(from, to);
}

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using Reporter = OnboardingJourneyReporter;
using Entry = JourneyOperationHistory::Entry;
using Op = InMemoryKeychainBackend::Operation;

// Fixed values instead of JourneyDeviceMetadata::current(), so the journals do not depend on the
// machine running the test.
const JourneyDeviceMetadata kReporterMetadata{"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", false};

std::vector<std::string> bufferedNamesOf(const OnboardingJourneyBuffer& journal) {
  std::vector<std::string> names;
  for (const auto& event : journal.events) names.push_back(event.name);
  return names;
}

// When stat fails the zeroed struct gives mode 0, which matches none of the modes the tests
// expect, and the failure is already recorded with the path.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives each test its own data folder, virtual clock, hand-driven main queue and in-memory
// keychain. Nothing posted to the main queue runs until the test drives queue_, which is how tests
// place a change between a call and its effect.
class JourneyReporterTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-journey-reporter.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only dir_ exists at this point; the two folders below it are left for the reporter's first
    // write to make.
    file_ = dir_ / "Pandrel" / "JourneyHistory" / "pending.json";
    clock_ = std::make_shared<runtime::VirtualClock>();
    queue_ = std::make_shared<runtime::ManualQueue>(clock_);
    mainQueue_ = std::make_unique<runtime::ScopedMainQueue>(queue_);
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    keychain_ = std::make_shared<InMemoryKeychainBackend>();
    KeychainHelper::configure(keychain_, *settings_);
    // The correlation is shared by the whole process, so a session published by an earlier test
    // would still be current here.
    JourneyCorrelation::shared().update(std::nullopt);
  }
  // The reporter goes first, while the manual queue is still the main queue, and the folder last,
  // when no reporter is left to write into it.
  void TearDown() override {
    reporter_.reset();
    mainQueue_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Passes no upload endpoint, so upload requests are counted but nothing is sent. A second call
  // loads the file into a new reporter and then lets go of the old one, which is how tests imitate
  // a new process run. A reference from an earlier call must not be used after that.
  Reporter& makeReporter() {
    reporter_ = Reporter::create(file_, kReporterMetadata);
    return *reporter_;
  }
  void signIn(const std::string& user, std::optional<std::string> device) {
    KeychainHelper::saveUserId(user);
    if (device) {
      KeychainHelper::saveDeviceId(*device);
    } else {
      // Removes a device id left by an earlier sign-in; otherwise the "no device" case would still
      // find one.
      KeychainHelper::deleteDeviceId();
    }
  }
  // With both items gone the owner reads as "nobody signed in", which is a valid owner. A user
  // without a device is not: there the owner cannot be read and recordings are dropped.
  void signOut() {
    KeychainHelper::deleteItem("user-id");
    KeychainHelper::deleteDeviceId();
  }
  void post(const char* notification) {
    runtime::NotificationCenter::defaultCenter().post(notification);
    // Finishes whatever the observers put on the queue, so a test can check the result as soon as
    // post() returns.
    queue_->runUntilIdle();
  }
  // The owner is read inside recordEvent, the journal changes only when the queue runs. Tests that
  // need something to happen between the two call the reporter directly and drain the queue
  // themselves.
  void record(const std::string& name) {
    reporter_->recordEvent(name);
    queue_->runUntilIdle();
  }
  // Reads the file, not the reporter's memory, so it shows what a next run would load. With no
  // readable file it records a failure and returns an empty journal, so the caller's own checks
  // can go on.
  OnboardingJourneyBuffer stored() const {
    auto journal = readJourneyJournal(file_);
    EXPECT_TRUE(journal) << "no readable journal at " << file_;
    return journal.value_or(OnboardingJourneyBuffer());
  }
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before a reporter loads it. Existing content is replaced.
    std::ofstream(file_, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> queue_;
  std::unique_ptr<runtime::ScopedMainQueue> mainQueue_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_;
  std::shared_ptr<Reporter> reporter_;
};

TEST_F(JourneyReporterTest, TheFirstRecordAfterLaunchOpensANewSession) {
  signIn("user-a", "device-d");
  makeReporter();
  record("first");
  const OnboardingJourneyBuffer first = stored();
  ASSERT_EQ(bufferedNamesOf(first), (std::vector<std::string>{"session_started", "first"}));
  EXPECT_EQ(first.ownerUserId, "user-a");
  EXPECT_EQ(first.ownerDeviceId, "device-d");
  EXPECT_EQ(first.wireVersion, 2);
  EXPECT_EQ(reporter_->uploadRequestCount(), 2u);  // start(), then the written event

  // The next process run: the stored journal has a current session, but start() ends it.
  clock_->advance(10s);
  // Only 10 s have passed, far below the 1800 s that separates sessions in the activation test, so
  // the new session seen below comes from start() and not from idle time.
  makeReporter();
  EXPECT_EQ(reporter_->buffer().sessionId, first.sessionId);  // loading keeps it
  record("second");
  const OnboardingJourneyBuffer second = stored();
  ASSERT_EQ(bufferedNamesOf(second), (std::vector<std::string>{"session_started", "first", "session_started", "second"}));
  EXPECT_NE(second.sessionId, first.sessionId);
  // Sequence numbers count within a session: index 2 is the second run's session_started, which
  // begins again at 0.
  EXPECT_EQ(second.events[2].sequence, 0);
  EXPECT_EQ(second.sourceId, first.sourceId);
}

// A record that comes after the folder holding the data folder was removed (a process ending, its
// scratch folder gone) writes nothing and makes no folder again.
TEST_F(JourneyReporterTest, ARecordAfterTheBaseFolderWentMakesNoFolder) {
  // The additional "base" level can be removed as a whole while dir_, which also holds the
  // settings file, stays.
  file_ = dir_ / "base" / "Pandrel" / "JourneyHistory" / "pending.json";
  std::filesystem::create_directories(dir_ / "base");
  makeReporter();
  record("first");
  // Shows that missing folders below an existing base are made. Only the missing base itself stops
  // the late record.
  EXPECT_TRUE(std::filesystem::exists(file_));
  std::filesystem::remove_all(dir_ / "base");
  record("late");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "base"));
}

TEST_F(JourneyReporterTest, LoadingBringsOlderJournalsToWireVersionTwo) {
  OnboardingJourneyBuffer old;
  old.append("kept", clock_->date(), kReporterMetadata);
  old.completed = true;
  struct Case {
    std::optional<std::int64_t> wireVersion;
    bool completedAfter;
  };
  // The stored journal is completed in all three cases. An absent version and version 1 are
  // brought to 2 and lose the flag; version 2 is taken as it stands and keeps it.
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {1, false}, {2, true}}) {
    old.wireVersion = c.wireVersion;
    writeFile(coding::encodeJSON(old));
    const OnboardingJourneyBuffer& loaded = makeReporter().buffer();
    EXPECT_EQ(loaded.completed, c.completedAfter) << c.wireVersion.value_or(-1);
    EXPECT_EQ(loaded.wireVersion, 2);
    EXPECT_EQ(loaded.events, old.events);
    EXPECT_EQ(loaded.sessions, old.sessions);
    EXPECT_EQ(loaded.sourceId, old.sourceId);
    // An empty optional compares unequal to 2, so this covers the absent version as well as
    // version 1.
    if (c.wireVersion != 2) {
      EXPECT_EQ(loaded.sessionId, std::nullopt);
      EXPECT_EQ(loaded.lastActivity, std::nullopt);
    }
    // The file still holds the old wire version and the completed flag: the change to version 2
    // lives in memory until the first write.
    EXPECT_EQ(stored(), old);  // loading writes nothing
  }
}

TEST_F(JourneyReporterTest, BadFilesGiveAFreshJournal) {
  signIn("user-a", "device-d");
  OnboardingJourneyBuffer good;
  // The event carries a stage and a page so that the encoded text has both fields for the cases
  // below to spoil.
  good.append("e", clock_->date(), kReporterMetadata, std::nullopt, std::nullopt,
              JourneyEventDetails(JourneyEventDetails::Stage::persist, std::nullopt, std::nullopt,
                                  ScreenshotPage::home));
  const std::string valid = coding::encodeJSON(good);
  // Works on a copy, so each case has exactly one fault. If the encoding changes and `from` is no
  // longer found, the expectation names the missing text before replace() throws on the bad
  // position.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* label;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"not JSON", "journal, please"},
           {"truncated", valid.substr(0, valid.size() / 2)},
           {"not UTF-8", replaced(R"("name":"e")", "\"name\":\"\xff\xfe\"")},
           {"mistyped", replaced(R"("tracking":true)", R"("tracking":"yes")")},
           {"bad stage", replaced(R"("stage":"persist")", R"("stage":"upload")")},
           {"bad page", replaced(R"("page":"home")", R"("page":"no_such_page")")},
           {"empty", ""},
       }) {
    writeFile(c.text);
    Reporter& reporter = makeReporter();
    // A fresh journal makes its own source id, so a different id shows that no part of the bad
    // file was taken over.
    EXPECT_NE(reporter.buffer().sourceId, good.sourceId) << c.label;
    EXPECT_TRUE(reporter.buffer().events.empty()) << c.label;
    EXPECT_FALSE(reporter.buffer().tracking) << c.label;
    record("after");
    EXPECT_EQ(stored().sourceId, reporter.buffer().sourceId) << c.label;  // the next write replaces it
  }

  // A folder in the file's place: fresh journal, and writes fail without harm.
  std::filesystem::remove(file_);
  // A file cannot be renamed over a folder, so each write fails at its last step, after the
  // temporary file was made.
  std::filesystem::create_directories(file_);
  Reporter& reporter = makeReporter();
  EXPECT_TRUE(reporter.buffer().events.empty());
  record("lost to the folder");
  EXPECT_EQ(bufferedNamesOf(reporter.buffer()), (std::vector<std::string>{"session_started", "lost to the folder"}));
  // A stored recording would ask for a second upload and make this 2, as in the first test.
  EXPECT_EQ(reporter.uploadRequestCount(), 1u);  // start() only: nothing was written
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);  // no leftovers
}

TEST_F(JourneyReporterTest, ActivationContinuesOrEndsTheSession) {
  signIn("user-a", "device-d");
  struct Case {
    runtime::Duration away;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{
           {600s, {"session_started", "first", "app_backgrounded", "app_foregrounded"}},
           {2000s, {"session_started", "first", "app_backgrounded", "session_started", "app_foregrounded"}},
       }) {
    // Each case starts without a journal; otherwise the second would load the first one's events
    // and the name lists would not match.
    std::filesystem::remove_all(file_.parent_path());
    makeReporter();
    record("first");
    clock_->advance(1000s);  // longer than a session's idle time is not needed to background
    post(kApplicationDidResignActiveNotification);
    EXPECT_EQ(reporter_->backgroundedAt(), clock_->date());
    clock_->advance(c.away);
    post(kApplicationDidBecomeActiveNotification);
    EXPECT_EQ(reporter_->backgroundedAt(), std::nullopt);
    const OnboardingJourneyBuffer journal = stored();
    EXPECT_EQ(bufferedNamesOf(journal), c.names);
    // The foregrounding is last in both lists, at index 3 or 4, because a new session puts its
    // session_started before it. The backgrounding is at index 2 in both.
    const auto& foregrounded = journal.events.back();
    const auto& backgrounded = journal.events[2];
    // Compares two booleans: after 600 s both are true (same session), after 2000 s both are false
    // (a new one).
    EXPECT_EQ(foregrounded.sessionId == backgrounded.sessionId, c.away < 1800s);
    if (c.away < 1800s) {
      EXPECT_EQ(foregrounded.sequence, backgrounded.sequence + 1);
    }
  }
}

TEST_F(JourneyReporterTest, AFreshJournalRecordsNothingOnActivation) {
  signIn("user-a", "device-d");
  Reporter& reporter = makeReporter();
  // Called by hand because no recording comes first to do it, and a recording would make the
  // journal track. Without start() nothing would observe the notifications and the test would pass
  // for the wrong reason.
  reporter.start();
  post(kApplicationDidResignActiveNotification);
  clock_->advance(60s);
  post(kApplicationDidBecomeActiveNotification);
  EXPECT_TRUE(reporter.buffer().events.empty());
  EXPECT_EQ(reporter.backgroundedAt(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(JourneyReporterTest, OwnersFromTheKeychain) {
  // record([]) reads no keychain item and posts nothing.
  makeReporter();
  // Reset after the reporter is made, so only the two empty recordings below are counted.
  keychain_->resetCounters();
  reporter_->recordEntries({});
  Reporter::record(std::vector<Entry>{});
  EXPECT_EQ(keychain_->totalCalls(), 0u);
  EXPECT_EQ(queue_->readyCount(), 0u);

  // Signed out: recorded without an owner.
  record("signed out");
  EXPECT_EQ(bufferedNamesOf(stored()), (std::vector<std::string>{"session_started", "signed out"}));
  EXPECT_EQ(stored().ownerUserId, std::nullopt);

  // A sign-in between the call and its main-queue turn drops the whole list.
  reporter_->recordEntries({{"one", clock_->date(), {}, {}}, {"two", clock_->date(), {}, {}}});
  // The list was taken with no owner, but the queue turn finds user-a with device-d. The two
  // differ, so neither entry is kept.
  signIn("user-a", "device-d");
  queue_->runUntilIdle();
  EXPECT_EQ(bufferedNamesOf(stored()), (std::vector<std::string>{"session_started", "signed out"}));

  // Signed in: the journal is bound and keeps what was recorded before.
  record("signed in");
  EXPECT_EQ(stored().ownerUserId, "user-a");
  // The three are session_started, "signed out" and "signed in". Binding a journal that had no
  // owner keeps its session, so there is no second session_started.
  EXPECT_EQ(stored().events.size(), 3u);

  // A user without a device, or a locked keychain: nothing.
  for (const char* label : {"no device", "locked"}) {
    if (std::string(label) == "no device") {
      signIn("user-a", std::nullopt);
    } else {
      // The first round deleted the device id. It is put back before locking, so that the lock
      // alone is the reason for the drop.
      signIn("user-a", "device-d");
      keychain_->setLocked(true);
      KeychainHelper::configure(keychain_, *settings_);  // no cached answers
    }
    record("dropped");
    EXPECT_EQ(stored().events.size(), 3u) << label;
    EXPECT_EQ(reporter_->buffer().events.size(), 3u) << label;
    keychain_->setLocked(false);
  }
}

TEST_F(JourneyReporterTest, RecordingsCarryTheCallersOperation) {
  signIn("user-a", "device-d");
  Reporter& reporter = makeReporter();
  const auto context = reporter.captureSession();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->accountId, "user-a");
  EXPECT_EQ(JourneyCorrelation::shared().current(), context);

  // The inner task inherits the session and operation id from the task that spawns it, and
  // recordEntries reads them on that pool thread before posting. Waiting with get() at each level
  // keeps the locals captured by reference alive.
  auto task = runtime::spawn([&] {
    JourneyOperationContext::withSession(context, [&] {
      JourneyOperationContext::withOperationId("RUN-1", [&] {
        runtime::spawn([&] { reporter.recordEntries({{"operation_started", clock_->date(), {}, "trace-1"}}); }).get();
      });
    });
  });
  task.get();
  // Driven only after the task has finished, since by then the recording has been posted; running
  // the queue earlier could find it empty.
  queue_->runUntilIdle();
  const OnboardingJourneyBuffer journal = stored();
  ASSERT_EQ(bufferedNamesOf(journal), (std::vector<std::string>{"session_started", "operation_started"}));
  EXPECT_EQ(journal.events[1].operationId, "RUN-1");
  EXPECT_EQ(journal.events[1].sentryTraceId, "trace-1");
  EXPECT_EQ(journal.events[1].sessionId, context->sessionId);

  // Detached work carries no operation.
  runtime::detached([&] { reporter.recordEvent("detached"); }).get();
  queue_->runUntilIdle();
  EXPECT_EQ(stored().events.back().operationId, std::nullopt);
}

TEST_F(JourneyReporterTest, CapturedContextsMustStillNameTheSignedInOwner) {
  signIn("user-a", "device-d");
  Reporter& reporter = makeReporter();
  const auto context = reporter.captureSession();
  ASSERT_TRUE(context);
  const JourneyEventDetails details(std::nullopt, std::nullopt, 12);

  // Runs directly on the test's thread, which drives the main queue, so the event is in the file
  // on return and needs no draining.
  reporter.recordCaptured("captured", *context, "OP-1", details);
  EXPECT_EQ(stored().events.back().name, "captured");
  EXPECT_EQ(stored().events.back().operationId, "OP-1");
  EXPECT_EQ(stored().events.back().details, details);

  signIn("user-b", "device-d");
  reporter.recordCaptured("under b", *context, "OP-2", details);
  signOut();
  reporter.recordCaptured("signed out", *context, "OP-3", details);
  // Neither rejected call changed the journal. It was not rebound to user-b either, which would
  // have emptied it, as the next sign-out test shows.
  EXPECT_EQ(bufferedNamesOf(reporter.buffer()), (std::vector<std::string>{"session_started", "captured"}));
}

TEST_F(JourneyReporterTest, CaptureSessionNeedsAWrittenJournal) {
  signIn("user-a", "device-d");
  // Makes only the "Pandrel" folder. The regular file put at "JourneyHistory" then keeps the
  // reporter from making its folder, so the write fails.
  std::filesystem::create_directories(file_.parent_path().parent_path());
  std::ofstream(file_.parent_path()) << "a file where the folder belongs";
  Reporter& reporter = makeReporter();
  EXPECT_EQ(reporter.captureSession(), std::nullopt);
  EXPECT_TRUE(reporter.buffer().sessionId);  // open in memory
  // The session is published even though the write failed; only the caller of captureSession is
  // refused a context.
  EXPECT_EQ(JourneyCorrelation::shared().current()->sessionId, *reporter.buffer().sessionId);
}

TEST_F(JourneyReporterTest, SignOutAndPublishedSessions) {
  signIn("user-a", "device-d");
  Reporter& reporter = makeReporter();
  std::vector<std::optional<JourneySessionContext>> published;
  reporter.setOnSessionChanged([&](const auto& context) { published.push_back(context); });
  record("first");
  ASSERT_EQ(published.size(), 1u);
  ASSERT_TRUE(published[0]);
  EXPECT_EQ(published[0]->sessionId, *reporter.buffer().sessionId);
  EXPECT_EQ(published[0]->accountId, "user-a");

  // Another user: a new source is bound and published.
  signIn("user-b", "device-d");
  // A changed keychain does not touch the journal by itself; this call makes the reporter read the
  // owner again and bind to it.
  reporter.noteAuthenticationChanged();
  queue_->runUntilIdle();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[1], std::nullopt);  // the new source has no session yet
  EXPECT_EQ(stored().ownerUserId, "user-b");
  // Unlike a sign-in after recording signed out, a change from one user to another starts an empty
  // journal, so user-a's events never pass to user-b.
  EXPECT_TRUE(stored().events.empty());

  record("second");
  // Copies, not references: the accessors return the live members, and a reference would be
  // compared with itself after the reset.
  const std::string sourceBefore = reporter.buffer().sourceId;
  const std::string generationBefore = reporter.generation();
  const std::size_t uploadsBefore = reporter.uploadRequestCount();
  reporter.requestResetForLogout();
  queue_->runUntilIdle();
  EXPECT_NE(reporter.generation(), generationBefore);
  EXPECT_NE(reporter.buffer().sourceId, sourceBefore);
  EXPECT_TRUE(reporter.buffer().events.empty() && reporter.buffer().sessions.empty());
  EXPECT_FALSE(reporter.buffer().tracking);
  EXPECT_EQ(reporter.buffer().ownerUserId, std::nullopt);
  EXPECT_EQ(reporter.buffer().wireVersion, 2);
  EXPECT_EQ(published.back(), std::nullopt);
  // The four are the first recording, the change of user, the second recording and the sign-out.
  EXPECT_EQ(published.size(), 4u);  // one per publish
  EXPECT_EQ(JourneyCorrelation::shared().current(), std::nullopt);
  EXPECT_EQ(reporter.uploadRequestCount(), uploadsBefore);  // no upload after a sign-out
  EXPECT_EQ(stored().sourceId, reporter.buffer().sourceId);

  // A completed journal publishes the absent context.
  OnboardingJourneyBuffer completed = reporter.buffer();
  // The copied buffer is already at wire version 2, so loading keeps this flag; an older version
  // would have it cleared.
  completed.completed = true;
  writeFile(coding::encodeJSON(completed));
  makeReporter().setOnSessionChanged([&](const auto& context) { published.push_back(context); });
  reporter_->noteAuthenticationChanged();
  queue_->runUntilIdle();
  EXPECT_EQ(published.back(), std::nullopt);
}

TEST_F(JourneyReporterTest, FileModes) {
  signIn("user-a", "device-d");
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::permissions(file_.parent_path(), std::filesystem::perms::all);  // 0777 before
  // With no umask, files get exactly the mode the code asks for, so a careless 0666 would show
  // here and not be narrowed to 0644 by a usual 022. The umask belongs to the whole process and is
  // put back below.
  const mode_t previous = ::umask(0);
  makeReporter();
  // Watches just the two recordings. The first adds two events, session_started and "first", yet
  // the list below expects one rename for each recording, since the journal is written whole.
  rename_watch::watching = true;
  record("first");
  record("second");
  rename_watch::watching = false;
  ::umask(previous);
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  // Private before it replaces the journal, not only after: nobody else can read the source token
  // and owner ids from the temporary file, even with an open umask.
  EXPECT_EQ(rename_watch::modes, (std::vector<mode_t>{0600, 0600}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1);  // no leftovers
}

TEST_F(JourneyReporterTest, AWriteRemovesTheTemporaryFileOfAProcessKilledMidWrite) {
  signIn("user-a", "device-d");
  std::filesystem::create_directories(file_.parent_path());
  // The folder has to exist first, because the leftover is planted beside the journal, where a
  // write looks for such files.
  const std::filesystem::path abandoned = runtime::plantAbandonedTemporary(file_);
  makeReporter();
  record("first");
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_EQ(bufferedNamesOf(stored()), (std::vector<std::string>{"session_started", "first"}));
}

}  // namespace
}  // namespace pandrel::journeys
