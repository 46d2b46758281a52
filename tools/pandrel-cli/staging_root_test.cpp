/*
 * Runs privateStagingRoot and writePrivateFile against real folders in a temporary directory and
 * checks the returned path, the notice, the mode bits and the file contents. One test covers the
 * user's own folders and links, one a folder owned by another account, and one the creation of
 * private files. The steps inside a test build on each other, so their order matters.
 */
#include "staging_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testing/messages_db_test_support.h"
#include "testing/other_account.h"

namespace pandrel::cli {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::TempDir;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// lstat reports on a link itself and not on its target. The mask drops the file type but keeps the
// set-id and sticky bits, so a stray one would fail a comparison with 0700.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StagingRoot, TheSharedFolderIsUsedOnlyWhenItIsTheUsersOwnAndPrivate) {
  TempDir tmp("pandrel-staging-root");
  std::string notice;
  // Missing: made owner-only.
  EXPECT_EQ(privateStagingRoot(tmp.path(), notice), tmp / "Pandrel");
  EXPECT_EQ(notice, "");
  EXPECT_EQ(modeOf(tmp / "Pandrel"), 0700u);
  // The user's own, readable by others: closed and used.
  ::chmod((tmp / "Pandrel").c_str(), 0755);
  // The folder from the first call is reused here, now with mode 0755, to show that read access by
  // others is taken away and is no reason to fall back.
  EXPECT_EQ(privateStagingRoot(tmp.path(), notice), tmp / "Pandrel");
  EXPECT_EQ(modeOf(tmp / "Pandrel"), 0700u);

  // Open to everyone's writes, or a link: passed over for a fresh private folder.
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    // The text expected in the notice between the folder's path and "; staging in".
    const char* why;
  } cases[] = {
      {"0777", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0777); }, "is open to other users"},
      {"group-writable", [](const fs::path& p) { fs::create_directory(p), ::chmod(p.c_str(), 0770); },
       "is open to other users"},
      {"link", [](const fs::path& p) { fs::create_directory_symlink("/", p); }, "is not a folder"},
  };
  for (const Case& c : cases) {
    // Clears what the previous step left, so that `make` can create the name anew. A link is
    // removed itself, without touching the folder it points to.
    fs::remove_all(tmp / "Pandrel");
    c.make(tmp / "Pandrel");
    // The notice is assigned only on a fallback, so text left from an earlier case could otherwise
    // hide a missing one.
    notice.clear();
    fs::path root = privateStagingRoot(tmp.path(), notice);
    EXPECT_NE(root, tmp / "Pandrel") << c.what;
    EXPECT_EQ(root.parent_path(), tmp.path()) << c.what;
    // rfind with position 0 is a test for a prefix.
    EXPECT_EQ(root.filename().string().rfind("Pandrel-", 0), 0u) << c.what;
    EXPECT_EQ(modeOf(root), 0700u) << c.what;
    EXPECT_EQ(notice, (tmp / "Pandrel").string() + " " + c.why + "; staging in " + root.string() + " instead")
        << c.what;
  }
}

TEST(StagingRoot, AFolderOfAnotherAccountIsPassedOver) {
  if (!pandrel::fixtures::can_act_as_other_account()) GTEST_SKIP() << pandrel::fixtures::kOtherAccountSkipMessage;
  TempDir tmp("pandrel-staging-root");
  ::chmod(tmp.path().c_str(), 01777);
  const std::string shared = (tmp / "Pandrel").string();
  // The owner is checked before the mode bits, so all three modes must give the same reason, even
  // 0777, which would also count as open to others.
  for (mode_t mode : {0700, 0755, 0777}) {
    fs::remove_all(shared);
    // The chmod repeats the mode because the umask may strip bits in mkdir: with a umask of 022,
    // 0777 would come out as 0755.
    auto made = pandrel::fixtures::run_as_other_account(
        [&] { return ::mkdir(shared.c_str(), mode) == 0 && ::chmod(shared.c_str(), mode) == 0 ? 0 : 1; });
    ASSERT_EQ(made, 0);
    std::string notice;
    fs::path root = privateStagingRoot(tmp.path(), notice);
    EXPECT_NE(root, tmp / "Pandrel") << mode;
    EXPECT_EQ(notice, shared + " belongs to another user; staging in " + root.string() + " instead") << mode;
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(shared), mode) << "the other account's folder is left as it was";
  }
}

TEST(PrivateFile, WrittenNewAndOwnerOnlyNeverThroughALink) {
  TempDir tmp("pandrel-private-file");
  const fs::path folder = tmp / "bundle";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  writePrivateFile(folder, "bundle.json", "{}\n");
  EXPECT_EQ(readAll(folder / "bundle.json"), "{}\n");
  EXPECT_EQ(modeOf(folder / "bundle.json"), 0600u);

  // A name that exists already, a link to another file of the user's above all, is not written.
  const fs::path precious = tmp / "precious.txt";
  std::ofstream(precious) << "keep";
  fs::create_symlink(precious, folder / "linked.json");
  // A hard link is an ordinary directory entry that O_NOFOLLOW does not stop; it is refused
  // because the name exists.
  fs::create_hard_link(precious, folder / "hard.json");
  // bundle.json is the file written above, so the tool's own earlier output is not replaced
  // either.
  for (const char* name : {"bundle.json", "linked.json", "hard.json"}) {
    EXPECT_THROW(writePrivateFile(folder, name, "overwritten"), std::runtime_error) << name;
  }
  EXPECT_EQ(readAll(precious), "keep");

  // A folder others can reach, or a link in place of the folder, is refused.
  ::chmod(folder.c_str(), 0755);
  // Caught by hand and not with EXPECT_THROW, because the message is compared too.
  try {
    writePrivateFile(folder, "other.json", "x");
    ADD_FAILURE() << "a folder others can read was written into";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "the folder " + folder.string() + " is open to other users");
  }
  ::chmod(folder.c_str(), 0700);
  // The real folder is back at 0700 here, so only the link can be the cause of the refusal.
  fs::create_directory_symlink(folder, tmp / "swapped");
  EXPECT_THROW(writePrivateFile(tmp / "swapped", "other.json", "x"), std::runtime_error);
  // Covers both refused attempts, since each would have created this same file.
  EXPECT_FALSE(fs::exists(folder / "other.json"));
}

}  // namespace
}  // namespace pandrel::cli
