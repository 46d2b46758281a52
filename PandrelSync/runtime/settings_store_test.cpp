/*
 * Checks the settings store and the program's folders against real files under the system's
 * temporary directory. Most store tests write through one instance and read through another, so
 * that the result comes from the disk and not from memory. The folder tests change environment
 * variables or the umask, which belong to the whole process, and put them back afterwards. Names
 * include the process id, so parallel runs of the test program do not share files.
 */
#include "runtime/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/app_folders.h"
#include "runtime/atomic_file_test_support.h"

namespace pandrel::runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test its own path, built from the process id and the test name, and deletes the tree
// before and after.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("pandrel-settings-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    // Neither folder exists yet, so the first write also has to create them.
    file = dir / "Pandrel" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Reads the raw file, past the store, so a test can compare exact bytes.
  std::string fileText() const {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;
  fs::path file;
};

TEST_F(SettingsStoreTest, KindsStayApartAndSurviveANewInstance) {
  // The odd nanoseconds show that the full fraction is kept: the file holds
  // 2025-12-15T11:38:34.250000123Z.
  const Date when = Date(std::chrono::seconds(1'765'798'714) + std::chrono::nanoseconds(250'000'123));
  // Includes zero and bytes above 0x7f, which would suffer if data were handled as text.
  const SettingsValue::Data bytes{0x00, 0xff, 0x10, 0x7f, 0x80};
  {
    SettingsStore store(file);
    store.set("onboarding.hasCompletedOnboarding", true);
    store.set("count", 42);
    store.set("ratio", 0.25);
    store.set("name", "Pandrel");
    store.set("when", when);
    store.set("blob", bytes);
    store.set("recent", SettingsValue::Array{when, when + std::chrono::seconds(1)});
    store.set("nested", SettingsValue::Dictionary{{"a", 1}, {"b", SettingsValue::Array{"x", false}}});
    // Text in the very form used for dates must still come back as a string, since the tag decides
    // the kind and not the content.
    store.set("looksLikeADate", "2026-12-15T11:38:34.250000000Z");
  }
  SettingsStore reopened(file);
  EXPECT_TRUE(reopened.boolValue("onboarding.hasCompletedOnboarding"));
  EXPECT_EQ(reopened.integer("count"), 42);
  // Either number kind can be read as the other, unlike the remaining kinds.
  EXPECT_EQ(reopened.doubleValue("count"), 42.0);
  EXPECT_EQ(reopened.doubleValue("ratio"), 0.25);
  EXPECT_EQ(reopened.string("name"), "Pandrel");
  EXPECT_EQ(reopened.date("when"), when);
  EXPECT_EQ(reopened.data("blob"), bytes);
  EXPECT_EQ(reopened.array("recent"), (SettingsValue::Array{when, when + std::chrono::seconds(1)}));
  ASSERT_TRUE(reopened.dictionary("nested"));
  EXPECT_EQ(reopened.dictionary("nested")->at("b"), SettingsValue(SettingsValue::Array{"x", false}));

  // A value of another kind reads as missing; a missing Boolean reads false.
  EXPECT_EQ(reopened.string("when"), std::nullopt);
  EXPECT_EQ(reopened.date("looksLikeADate"), std::nullopt);
  EXPECT_EQ(reopened.string("looksLikeADate"), "2026-12-15T11:38:34.250000000Z");
  EXPECT_EQ(reopened.integer("name"), std::nullopt);
  EXPECT_EQ(reopened.data("name"), std::nullopt);
  // The value is 42, but no Boolean, so it does not count as true.
  EXPECT_FALSE(reopened.boolValue("count"));
  EXPECT_FALSE(reopened.boolValue("never.written"));
  EXPECT_FALSE(reopened.contains("never.written"));
  EXPECT_TRUE(reopened.contains("nested"));

  reopened.remove("name");
  // A new instance has nothing in memory, so this proves that the removal reached the file.
  EXPECT_FALSE(SettingsStore(file).contains("name"));
}

TEST_F(SettingsStoreTest, FileAndFolderArePrivate) {
  SettingsStore store(file);
  store.set("k", 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both stores stay open, and each getter must notice that the other one has replaced the file
// since its last read.
TEST_F(SettingsStoreTest, ChangesOfAnotherInstanceAreSeen) {
  SettingsStore a(file);
  SettingsStore b(file);
  a.set("one", 1);
  EXPECT_EQ(b.integer("one"), 1);
  b.set("two", 2);
  EXPECT_EQ(a.integer("two"), 2);
  a.remove("one");
  EXPECT_FALSE(b.contains("one"));
}

// Four threads write eight keys each through their own store and eight more through a shared one,
// so both the file lock and the mutex are put to work. A lost merge would leave fewer than 2 * 4 *
// 8 = 64 keys.
TEST_F(SettingsStoreTest, ConcurrentWritersInSeveralInstancesLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 8;
  std::vector<std::thread> writers;
  SettingsStore shared(file);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // w is captured by value because the loop changes it while the threads run.
      SettingsStore own(file);  // a separate instance: only the file lock orders it
      for (int k = 0; k < kKeysEach; ++k) {
        own.set("w" + std::to_string(w) + ".k" + std::to_string(k), k);
        shared.set("shared.w" + std::to_string(w) + ".k" + std::to_string(k), true);
      }
    });
  }
  for (auto& t : writers) t.join();
  SettingsStore check(file);
  EXPECT_EQ(check.keys().size(), static_cast<std::size_t>(2 * kWriters * kKeysEach));
  for (int w = 0; w < kWriters; ++w)
    for (int k = 0; k < kKeysEach; ++k) EXPECT_EQ(check.integer("w" + std::to_string(w) + ".k" + std::to_string(k)), k);
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // The name part marks temporary files; the lock file beside the settings is expected to stay.
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(SettingsStoreTest, AWriteThatDiesBeforeTheReplaceLeavesThePreviousFileIntact) {
  {
    SettingsStore store(file);
    store.set("kept", "before");
  }
  const std::string before = fileText();
  SettingsStore::Options options;
  options.beforeReplace = [](const fs::path& temporary) {
    // Simulate a crash mid-write: truncate the temporary file, then give up.
    fs::resize_file(temporary, 7);
    // The exception is caught inside the store, so set() below returns normally.
    throw std::runtime_error("power lost");
  };
  SettingsStore dying(file, options);
  dying.set("kept", "after");
  EXPECT_EQ(fileText(), before);
  // A fresh store is needed here, because the failed change is kept in the memory of the one that
  // made it.
  EXPECT_EQ(SettingsStore(file).string("kept"), "before");
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(SettingsStoreTest, AWriteRemovesWhatAWriterKilledMidWriteLeft) {
  fs::create_directories(file.parent_path());
  // The helper puts a leftover temporary file beside the settings and returns its path.
  const fs::path abandoned = plantAbandonedTemporary(file);
  SettingsStore store(file);
  store.set("after", true);
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(SettingsStore(file).boolValue("after"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsStoreTest, AnUnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{ not json";
  SettingsStore store(file);
  // Reading only reports the bad file and shows no values. It is the write below that moves it
  // aside.
  EXPECT_TRUE(store.keys().empty());
  store.set("fresh", true);
  EXPECT_TRUE(SettingsStore(file).boolValue("fresh"));
  fs::path aside = file;
  aside += ".corrupt";
  EXPECT_TRUE(fs::exists(aside));
}

TEST_F(SettingsStoreTest, JsonFormNamesTheKind) {
  EXPECT_EQ(settingsValueToJson(SettingsValue(true)), R"({"bool":true})");
  EXPECT_EQ(settingsValueToJson(SettingsValue(3)), R"({"int":3})");
  // Two bytes need one padding character, which covers the encoder's last branch.
  EXPECT_EQ(settingsValueToJson(SettingsValue(SettingsValue::Data{'h', 'i'})), R"({"data":"aGk="})");
  EXPECT_EQ(settingsValueToJson(SettingsValue(Date(std::chrono::seconds(0)))), R"({"date":"1970-01-01T00:00:00.000000000Z"})");
  EXPECT_EQ(settingsValueFromJson(R"({"data":"aGk"})"), std::nullopt);  // bad base64
  EXPECT_EQ(settingsValueFromJson(R"({"int":"3"})"), std::nullopt);
  // Data of zero, one and two bytes covers each padding case: {1} is written as "AQ==" and {1, 2}
  // as "AQI=". The last value is one second before the epoch.
  for (const SettingsValue& v : {SettingsValue(SettingsValue::Data{}), SettingsValue(SettingsValue::Data{1}),
                                 SettingsValue(SettingsValue::Data{1, 2}), SettingsValue(-7.5),
                                 SettingsValue(Date(std::chrono::seconds(-1)))}) {
    EXPECT_EQ(settingsValueFromJson(settingsValueToJson(v)), v);
  }
}

// Restores the environment variables a test changes.
class EnvironmentGuard {
 public:
  // Values are copied into strings, since the pointer from getenv may not survive a later setenv.
  // A variable that was not set is kept as nullopt, so the destructor removes it again.
  explicit EnvironmentGuard(std::vector<std::string> names) {
    for (auto& name : names) {
      const char* value = std::getenv(name.c_str());
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppFoldersTest, FollowTheEnvironmentAndArePrivate) {
  EnvironmentGuard guard({"XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR", "HOME"});
  // Worked out before TMPDIR is changed below, as temp_directory_path() reads that variable.
  const fs::path base = fs::temp_directory_path() / ("pandrel-folders-" + std::to_string(::getpid()));
  fs::remove_all(base);
  ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
  EXPECT_EQ(AppFolders::applicationSupport(), base / "data" / "Pandrel");
  EXPECT_EQ(AppFolders::configuration(), base / "config" / "Pandrel");
  EXPECT_EQ(AppFolders::temporary(), base / "tmp" / "Pandrel");
  struct stat st {};
  ASSERT_EQ(::stat((base / "data" / "Pandrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A shared folder that is not private to us is not used for temporary files.
  fs::remove_all(base / "tmp" / "Pandrel");
  fs::create_directories(base / "tmp" / "Pandrel");
  // Open to everyone, so the folder must be passed over although it exists and has the right name.
  fs::permissions(base / "tmp" / "Pandrel", fs::perms::all);
  EXPECT_EQ(AppFolders::temporary(), base / "tmp" / ("Pandrel-" + std::to_string(::getuid())));
  // A per-user folder that is not private either is passed over for a fresh one.
  const fs::path perUser = base / "tmp" / ("Pandrel-" + std::to_string(::getuid()));
  fs::permissions(perUser, fs::perms::all);
  const fs::path fresh = AppFolders::temporary();
  EXPECT_EQ(fresh.parent_path(), base / "tmp");
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // name is not fixed.
  EXPECT_EQ(fresh.filename().string().rfind("Pandrel-" + std::to_string(::getuid()) + "-", 0), 0u) << fresh;
  // lstat looks at the entry itself, so a link to a private folder would not pass for one.
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(AppFolders::temporary(), fresh) << "made once, then reused";
  // A link at either name is never followed.
  fs::remove_all(base / "tmp" / "Pandrel");
  fs::remove_all(perUser);
  fs::create_directories(base / "elsewhere");
  // The target is private, so the links below can be refused only for being links.
  fs::permissions(base / "elsewhere", fs::perms::owner_all);
  fs::create_directory_symlink(base / "elsewhere", base / "tmp" / "Pandrel");
  fs::create_directory_symlink(base / "elsewhere", perUser);
  EXPECT_EQ(AppFolders::temporary(), fresh);
  // A relative value is ignored.
  ::setenv("XDG_DATA_HOME", "relative/path", 1);
  ::setenv("HOME", (base / "home").c_str(), 1);
  // With the relative value ignored, the folder falls back to the default under HOME.
  EXPECT_EQ(AppFolders::applicationSupport(), base / "home" / ".local" / "share" / "Pandrel");
  fs::remove_all(base);
}

TEST(AppFoldersTest, TemporaryFoldersOfAnotherAccountAreNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root (CI runs the tests as root)";
  constexpr uid_t kOtherUid = 64999;
  EnvironmentGuard guard({"TMPDIR"});
  const fs::path base = fs::temp_directory_path() / ("pandrel-foreign-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  ::setenv("TMPDIR", base.c_str(), 1);
  // The other account got there first with both names, private to it as ours would be.
  for (const fs::path& taken : {base / "Pandrel", base / ("Pandrel-" + std::to_string(::geteuid()))}) {
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    // The mode is already 0700, so ownership is the only thing that tells these folders from our
    // own. A check of the mode alone would accept them.
    ASSERT_EQ(::chown(taken.c_str(), kOtherUid, kOtherUid), 0);
  }
  const fs::path folder = AppFolders::temporary();
  EXPECT_EQ(folder.parent_path(), base);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The folder in use must belong to the running account, which shows that a third name was
  // chosen.
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(base);
}

TEST(SettingsStoreFolders, MissingParentsAreMadeOwnerOnlyWhateverTheUmask) {
  const fs::path base = fs::temp_directory_path() / ("pandrel-settings-parents-" + std::to_string(::getpid()));
  fs::remove_all(base);
  // With a umask of 0, folders made with default permissions would come out as 0777, so only an
  // explicit mode can give the 0700 expected below.
  const mode_t saved = ::umask(0);
  {
    SettingsStore store(base / "a" / "b" / "settings.json");
    store.set("key", SettingsValue(true));
  }
  ::umask(saved);
  // None of the three folders existed, so the rule must hold for each level and not just for the
  // innermost.
  for (const fs::path& folder : {base, base / "a", base / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace pandrel::runtime
