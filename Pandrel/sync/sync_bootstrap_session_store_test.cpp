// The upload session store over real folders: staging folders the way the engine leaves them, moved
// into sessions under a test Application Support (XDG_DATA_HOME) or a store's own base folder.
#include "sync/sync_bootstrap_session_store.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the helper returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sorted because directory_iterator promises no order. A missing folder gives the same empty list
// as an empty one, so tests that care check for the folder separately.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A bundle whose parts sit in `staging` under the engine's names, one per sequence given.
engine::PreparedSyncBootstrapBundle bundleIn(const fs::path& staging, const std::string& batchId,
                                             const std::vector<std::uint32_t>& sequences, bool writeFiles = true) {
  engine::PreparedSyncBootstrapBundle bundle;
  bundle.batchId = batchId;
  bundle.stagingDirectoryPath = staging.string();
  bundle.payloadSha256 = "payload-sha";
  bundle.recordCount = 42;
  bundle.uploadPayloadBytes = 4096;
  fs::create_directories(staging);
  for (std::uint32_t sequence : sequences) {
    engine::PreparedSyncBootstrapBundlePart part;
    // Values are derived from the sequence so that a mixed-up part shows: sequence 2 gets part
    // number 3, sizes 102, 202 and 302, and the file part-2.bin.
    part.partNumber = sequence + 1;
    part.sequence = sequence;
    part.chunkId = "chunk-" + std::to_string(sequence);
    part.iv = std::vector<std::uint8_t>(12, static_cast<std::uint8_t>(sequence));
    part.authTag = std::vector<std::uint8_t>(16, 0xff);
    part.compressedSize = 100 + sequence;
    part.originalSize = 200 + sequence;
    part.sizeBytes = 300 + sequence;
    part.sha256 = "sha-" + std::to_string(sequence);
    part.filePath = (staging / ("part-" + std::to_string(sequence) + ".bin")).string();
    if (writeFiles) writeFile(part.filePath, "sealed bytes of part " + std::to_string(sequence));
    bundle.parts.push_back(part);
  }
  return bundle;
}

// Points both folders the code under test resolves, Application Support and the temporary folder,
// into a fresh directory for each test. stage() runs the store's work on its queue, as the store
// requires, and the tests rely on exceptions thrown there coming back to the caller.
class SyncBootstrapSessionStoreTest : public ::testing::Test {
 protected:
  SyncBootstrapSessionStoreTest()
      : dir_("pandrel-session-store"),
        environment_({{"XDG_DATA_HOME", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}}) {
    fs::create_directories(dir_ / "tmp");
  }

  fs::path uploads() const { return dir_ / "data/Pandrel/SyncBootstrapUploads"; }
  SyncBootstrapSession stage(SyncBootstrapSessionStore& store, const engine::PreparedSyncBootstrapBundle& bundle,
                             const std::string& user = "user-1") {
    return store.queue().sync([&] { return store.stageSession(bundle, user, 5242880); });
  }

  // Must be declared before environment_, whose initialiser builds its paths from it.
  fixtures::TempDir dir_;
  testing::ScopedEnvironment environment_;
};

TEST_F(SyncBootstrapSessionStoreTest, StagesPartsInSequenceOrderAndRemovesTheStagingFolder) {
  const auto store = SyncBootstrapSessionStore::create();
  const fs::path staging = makeBootstrapStagingDirectory("user-1");
  EXPECT_EQ(staging.parent_path(), dir_ / "tmp/Pandrel/SyncBootstrapStaging/user-1");
  // The parts are given out of order, so the ascending manifest checked below can come from
  // nothing but the store's sort.
  const auto bundle = bundleIn(staging, "v1-bootstrap-A", {2, 0, 1});

  const SyncBootstrapSession session = stage(*store, bundle);
  EXPECT_EQ(session.partsDirectory, uploads() / "user-1/v1-bootstrap-A/parts");
  const auto& m = session.manifest;
  EXPECT_EQ(m.userId, "user-1");
  EXPECT_EQ(m.batchId, "v1-bootstrap-A");
  EXPECT_EQ(m.payloadSha256, "payload-sha");
  EXPECT_EQ(m.recordCount, 42);
  EXPECT_EQ(m.totalBytes, 4096);
  EXPECT_EQ(m.preferredPartSizeBytes, 5242880);
  ASSERT_EQ(m.parts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const SyncBootstrapSessionPart& p = m.parts[i];
    EXPECT_EQ(p.sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(p.partNumber, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(p.filename, "part-" + std::to_string(i) + ".bin");
    EXPECT_EQ(p.sizeBytes, static_cast<std::int64_t>(300 + i));
    EXPECT_EQ(testing::readFile(session.fileURL(p)), "sealed bytes of part " + std::to_string(i));
  }
  // Part 1 has a nonce of twelve 0x01 bytes: four groups of three, each encoded as AQEB, with no
  // padding.
  EXPECT_EQ(m.parts[1].ivBase64, "AQEBAQEBAQEBAQEB");
  // Sixteen 0xff bytes make five full groups, twenty slashes, and one byte over, which encodes as
  // "/w==".
  EXPECT_EQ(m.parts[1].authTagBase64, "/////////////////////w==");
  EXPECT_FALSE(fs::exists(staging));

  // A bundle without parts: an empty parts folder.
  const fs::path emptyStaging = makeBootstrapStagingDirectory("user-1");
  const SyncBootstrapSession empty = stage(*store, bundleIn(emptyStaging, "v1-bootstrap-E", {}));
  EXPECT_TRUE(empty.manifest.parts.empty());
  // Checked apart from the listing, which would also be empty if the folder had not been created.
  EXPECT_TRUE(fs::is_directory(empty.partsDirectory));
  EXPECT_TRUE(listing(empty.partsDirectory).empty());
  EXPECT_FALSE(fs::exists(emptyStaging));
}

// Parts are moved one by one in sequence order, so a file missing at the end is noticed after the
// earlier ones have left staging. The test fixes that state: three files in the session, no
// staging folder, and an error naming the part.
TEST_F(SyncBootstrapSessionStoreTest, AMissingPartFailsNamingItAndKeepsWhatMoved) {
  const auto store = SyncBootstrapSessionStore::create();
  const fs::path staging = makeBootstrapStagingDirectory("user-1");
  auto bundle = bundleIn(staging, "v1-bootstrap-B", {0, 1, 2, 3});
  fs::remove(bundle.parts[3].filePath);
  // The helper gave this part number 4 for sequence 3. With 3 set here, a message computed as
  // sequence + 1 would be wrong, so the text has to come from partNumber.
  bundle.parts[3].partNumber = 3;
  try {
    stage(*store, bundle);
    FAIL() << "staging succeeded";
  } catch (const SyncBootstrapSessionError& e) {
    EXPECT_EQ(e.code(), SyncBootstrapSessionError::Code::missingStagingPart);
    EXPECT_STREQ(e.what(), "Missing bootstrap staging part for part 3");
  }
  EXPECT_EQ(listing(uploads() / "user-1/v1-bootstrap-B/parts"),
            (std::vector<std::string>{"part-0.bin", "part-1.bin", "part-2.bin"}));
  EXPECT_FALSE(fs::exists(staging));

  // The caller removes the partial session; the user's folder stays.
  store->removeSession("user-1", "v1-bootstrap-B");
  // removeSession() just queues its work; an empty synchronous task on the same serial queue
  // returns after that work is done.
  store->queue().sync([] {});
  EXPECT_FALSE(fs::exists(uploads() / "user-1/v1-bootstrap-B"));
  EXPECT_TRUE(fs::is_directory(uploads() / "user-1"));
}

// The store's purge is spent by the first staging, so the second one finds the old files in place
// and has to replace them itself.
TEST_F(SyncBootstrapSessionStoreTest, StagingTheSameBatchAgainReplacesItsFiles) {
  const auto store = SyncBootstrapSessionStore::create();
  stage(*store, bundleIn(makeBootstrapStagingDirectory("user-1"), "v1-bootstrap-C", {0, 1}));
  const fs::path again = makeBootstrapStagingDirectory("user-1");
  auto bundle = bundleIn(again, "v1-bootstrap-C", {0, 1});
  // Differs from the first build's content, so reading it back proves the old part-0.bin was
  // replaced and not kept.
  writeFile(bundle.parts[0].filePath, "the second build");
  const SyncBootstrapSession session = stage(*store, bundle);
  EXPECT_EQ(testing::readFile(session.fileURL(session.manifest.parts[0])), "the second build");
  EXPECT_EQ(listing(session.partsDirectory), (std::vector<std::string>{"part-0.bin", "part-1.bin"}));
}

// The purge flag belongs to a store, not to the process. Staging through one store clears its own
// root and leaves the other root alone until that other store purges.
TEST_F(SyncBootstrapSessionStoreTest, EachStorePurgesItsOwnRootOnce) {
  writeFile(uploads() / "old-user/v1-bootstrap-OLD/parts/p.bin", "left by an earlier process");
  writeFile(dir_ / "other/old-user/v1/parts/p.bin", "left in the other root");
  const auto store = SyncBootstrapSessionStore::create();
  const auto other = SyncBootstrapSessionStore::create(dir_ / "other");

  // The first staging purges the root before it creates user-1, which is why the new folder
  // survives and old-user does not.
  stage(*store, bundleIn(makeBootstrapStagingDirectory("user-1"), "v1-bootstrap-D", {0}));
  EXPECT_EQ(listing(uploads()), (std::vector<std::string>{"user-1"}));
  EXPECT_TRUE(fs::exists(dir_ / "other/old-user"));

  // Later purges of the same store remove nothing.
  store->queue().sync([&] { store->removeAbandonedSessionsIfNeeded(); });
  EXPECT_EQ(listing(uploads()), (std::vector<std::string>{"user-1"}));

  other->queue().sync([&] { other->removeAbandonedSessionsIfNeeded(); });
  EXPECT_FALSE(fs::exists(dir_ / "other/old-user"));
  // Written after the purge, so its survival shows that the second call returns early on the flag.
  writeFile(dir_ / "other/new-user/x", "kept");
  other->queue().sync([&] { other->removeAbandonedSessionsIfNeeded(); });
  EXPECT_TRUE(fs::exists(dir_ / "other/new-user/x"));
}

TEST_F(SyncBootstrapSessionStoreTest, AStoreWithABaseFolderNeverTouchesApplicationSupport) {
  const auto store = SyncBootstrapSessionStore::create(dir_ / "base");
  const SyncBootstrapSession session =
      stage(*store, bundleIn(makeBootstrapStagingDirectory("user-1"), "v1-bootstrap-F", {0, 1}));
  EXPECT_EQ(session.partsDirectory, dir_ / "base/user-1/v1-bootstrap-F/parts");
  store->removeSession("user-1", "v1-bootstrap-F");
  store->queue().sync([&] { store->removeSessions("user-2"); });
  // Holds after staging, a session removal and a user removal; the synchronous call above also
  // waited for the queued removal, so no work is pending here.
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// Sets the two kinds of removal side by side: sessions under the upload root and engine output
// under the staging root. Clearing one user must leave the other user's folders, and clearing
// sessions must leave staging to its own function.
TEST_F(SyncBootstrapSessionStoreTest, RemovalsOfAUserAndOfAStagingRoot) {
  const auto store = SyncBootstrapSessionStore::create();
  stage(*store, bundleIn(makeBootstrapStagingDirectory("user-1"), "v1-bootstrap-G", {0}));
  stage(*store, bundleIn(makeBootstrapStagingDirectory("user-2"), "v1-bootstrap-H", {0}), "user-2");
  // Staging removes its own run's folder, so a second folder is needed to leave something in the
  // user's staging root.
  const fs::path leftover = makeBootstrapStagingDirectory("user-1");
  writeFile(leftover / "part-9.bin", "left by a crash");

  // A session removal for a user without a folder makes the empty folder.
  store->removeSession("user-3", "v1-bootstrap-X");
  // Runs behind the queued removal for user-3 on the serial queue, so both have finished when the
  // root is listed.
  store->queue().sync([&] { store->removeSessions("user-1"); });
  EXPECT_EQ(listing(uploads()), (std::vector<std::string>{"user-2", "user-3"}));
  EXPECT_TRUE(listing(uploads() / "user-3").empty());

  removeBootstrapStagingDirectory("user-1");
  EXPECT_FALSE(fs::exists(bootstrapStagingRoot("user-1")));
  removeBootstrapStagingDirectory("user-4");  // nothing there: nothing happens
  // stageSession() deleted user-2's run folder but not the user's staging root above it, which is
  // what remains here.
  EXPECT_TRUE(fs::exists(bootstrapStagingRoot("user-2")));
}

// User ids come from the server and batch ids from the bundle; both name folders removed whole.
TEST_F(SyncBootstrapSessionStoreTest, NamesThatAreNotOnePlainComponentAreRefusedAndNeverRemoved) {
  const auto store = SyncBootstrapSessionStore::create();
  writeFile(uploads() / "keep/file", "x");
  // Spends the one-time purge, which deletes the file just written. The file is then written
  // again, so no later call in this test can remove it through the purge.
  store->queue().sync([&] { store->removeAbandonedSessionsIfNeeded(); });
  writeFile(uploads() / "keep/file", "x");
  writeFile(dir_ / "tmp/Pandrel/SyncBootstrapStaging/keep/file", "x");
  // Lies one level above the upload root, where a removal of ".." as a user id would land.
  writeFile(dir_ / "data/Pandrel/precious", "x");

  // The explicit length 3 keeps the NUL and the letter after it; built from the literal alone, the
  // string would end at "a" and be a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../..", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    const fs::path staging = dir_ / "tmp/engine-out";
    try {
      stage(*store, bundleIn(staging, "v1-bootstrap-Z", {0}), bad);
      ADD_FAILURE() << "a bad user id was staged";
    } catch (const SyncBootstrapSessionError& e) {
      EXPECT_EQ(e.code(), SyncBootstrapSessionError::Code::invalidFolderName);
      EXPECT_STREQ(e.what(), "Invalid user id for a bootstrap upload folder");
    }
    // The id is checked before the block that removes the staging folder on failure, so the
    // engine's file is still there.
    EXPECT_TRUE(fs::exists(staging / "part-0.bin"));  // nothing was touched
    // The same name now serves as the batch id under a valid user, which reaches the second check
    // in stageSession().
    EXPECT_THROW(stage(*store, bundleIn(staging, bad, {0}), "user-1"), SyncBootstrapSessionError);
    EXPECT_THROW(makeBootstrapStagingDirectory(bad), SyncBootstrapSessionError);

    store->removeSession(bad, "x");
    // Without the check, an empty batch id would name the folder of "keep" itself, and ".." the
    // whole upload root.
    store->removeSession("keep", bad);
    // Waits for the two queued removals as well, so they run within this turn of the loop.
    store->queue().sync([&] { store->removeSessions(bad); });
    removeBootstrapStagingDirectory(bad);
  }
  EXPECT_TRUE(fs::exists(uploads() / "keep/file"));
  EXPECT_TRUE(fs::exists(dir_ / "tmp/Pandrel/SyncBootstrapStaging/keep/file"));
  EXPECT_TRUE(fs::exists(dir_ / "data/Pandrel/precious"));
  EXPECT_TRUE(isPlainPathComponent("v1-bootstrap-0B8F"));
  // Three dots have no special meaning in a path, so the name is accepted.
  EXPECT_TRUE(isPlainPathComponent("..."));
}

// The temporary folder on a tmpfs and Application Support on disk: the parts cross file systems.
TEST_F(SyncBootstrapSessionStoreTest, PartsMoveAcrossFileSystems) {
  struct statfs shm {}, disk {};
  // Rename works within one file system, so without two different ones the copying branch of the
  // move would not run. The ids are compared as bytes because fsid_t has no comparison of its own.
  if (::statfs("/dev/shm", &shm) != 0 || ::statfs(dir_.path().c_str(), &disk) != 0 ||
      std::memcmp(&shm.f_fsid, &disk.f_fsid, sizeof shm.f_fsid) == 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  fixtures::TempDir tmpfs("pandrel-session-shm");  // under TMPDIR for the name only
  const fs::path shmRoot = fs::path("/dev/shm") / tmpfs.path().filename();
  fs::create_directories(shmRoot);
  const testing::ScopedEnvironment onTmpfs({{"TMPDIR", shmRoot.string()}});
  const auto store = SyncBootstrapSessionStore::create(dir_ / "disk");

  const fs::path staging = makeBootstrapStagingDirectory("user-1");
  // Guards the premise: if the changed TMPDIR were not picked up, the parts would be renamed and
  // the test would pass without copying.
  ASSERT_TRUE(staging.string().starts_with("/dev/shm/"));
  // With sequences 1, 0 the large file written to parts[0] belongs to sequence 1, so it is found
  // at index 1 of the sorted manifest.
  auto bundle = bundleIn(staging, "v1-bootstrap-X", {1, 0});
  // 3 MiB is 48 times the 64 KiB copy buffer, so the read loop takes many turns.
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the buffer size: 65536 leaves 25
  // over, so neighbouring buffers differ and a lost or swapped one would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  writeFile(bundle.parts[0].filePath, big);

  const SyncBootstrapSession session = stage(*store, bundle);
  EXPECT_EQ(testing::readFile(session.fileURL(session.manifest.parts[1])), big);
  EXPECT_EQ(testing::readFile(session.fileURL(session.manifest.parts[0])), "sealed bytes of part 0");
  // Also shows that no ".partial" file stays beside the finished parts.
  EXPECT_EQ(listing(session.partsDirectory), (std::vector<std::string>{"part-0.bin", "part-1.bin"}));
  EXPECT_FALSE(fs::exists(staging));
  fs::remove_all(shmRoot);
}

// Application Support on a full file system (a 64 KiB tmpfs mounted in a private mount namespace of
// a child process), the staging folder on another: the part's copy fails for want of space, and the
// error says so instead of a bare input/output error.
TEST_F(SyncBootstrapSessionStoreTest, AFullApplicationSupportIsReportedAsNoSpaceLeft) {
  const fs::path full = dir_ / "full";
  const fs::path report = dir_ / "report.txt";
  fs::create_directories(full);
  const fs::path staging = dir_ / "tmp/staging";
  auto bundle = bundleIn(staging, "v1-bootstrap-FULL", {0});
  // Four times the 64 KiB the child mounts, so the copy runs out of room partway through the file.
  writeFile(bundle.parts[0].filePath, std::string(256 * 1024, 'x'));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips destructors and exit handlers, so it cannot delete
  // the test folder the parent still uses. Its status tells the parent the outcome: 0 for a
  // reported error, 2 for an unexpected success, 3 when the small file system could not be set up.
  if (child == 0) {
    // Nothing but this thread runs in the child: no queue, the store's work on the calling thread.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(3);
    // Mounts are made private first, so the small tmpfs does not propagate out of the child's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(3);
    }
    const auto store = SyncBootstrapSessionStore::create(full / "uploads");
    try {
      (void)store->stageSession(bundle, "user-1", 5242880);
    } catch (const std::exception& error) {
      // The report lies outside the full mount, so it can still be written, and the temporary
      // stream is closed by the end of this statement; _exit would not flush it.
      std::ofstream(report) << error.what();
      ::_exit(0);
    }
    ::_exit(2);
  }
  int status = 0;
  // The child's status has to be collected before the report is read, since that is when the file
  // is known to be complete.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace for a small file system";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "staging succeeded on a full file system";
  const std::string text = testing::readFile(report);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  // The generic text is what a stream copy would give, so its absence shows that the cause came
  // from the failed write's own errno.
  EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
}

}  // namespace
}  // namespace pandrel::syncrun
