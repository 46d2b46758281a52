// The update feed's parser, version order, archive signatures, unpacking and the folder swap.
#include "appcast.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/messages_db_test_support.h"
#include "update_archive.h"
#include "update_test_support.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;

// The helpers up to enclosure() build feeds from the inside out, so each test states just the part
// it varies.
std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }
// The root element declares the pandrel prefix, without which the item elements would not belong
// to the feed's namespace. The channel carries a title of its own before the items, and that title
// must not end up in an item.
std::string feed(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:pandrel=\"urn:pandrel:update\">"
         "<channel><title>Pandrel</title>" +
         items + "</channel></rss>";
}
// The title is padded with blanks and the version with line breaks, while the tests expect
// "Pandrel 2.0" and "200". Every release therefore also checks that surrounding white space is
// trimmed before the version is judged.
std::string release(const std::string& version, const std::string& display, const std::string& enclosure) {
  return item("<title> Pandrel " + display + " </title><pandrel:version>\n " + version +
              " \n</pandrel:version><pandrel:shortVersionString>" + display + "</pandrel:shortVersionString>" +
              enclosure);
}
// `extra` replaces the length and the signature together. A caller that passes a length alone
// thereby gets an enclosure without a signature.
std::string enclosure(const std::string& url, const std::string& extra = " length=\"12\" pandrel:edSignature=\"c2ln\"") {
  return "<enclosure url=\"" + url + "\" type=\"application/gzip\"" + extra + "/>";
}

TEST(Appcast, KeepsUsableItemsAndPicksTheNewest) {
  // The newest usable build stands between two older ones, so picking the first or the last item
  // would fail. The skipped items carry higher numbers than 200, so one let through by mistake
  // would win the choice below.
  const std::string document = feed(
      release("150", "1.5", enclosure("https://updates.example/1.5.tar.gz")) +
      release("200", "2.0", enclosure("http://127.0.0.1:9/2.0.tar.gz")) +
      release("90", "0.9", enclosure("https://updates.example/0.9.tar.gz")) +
      // Skipped: no signature, not http(s), a version that is no number, two archives, a bad length,
      // no archive at all.
      release("300", "3.0", enclosure("https://updates.example/3.0.tar.gz", " length=\"1\"")) +
      release("301", "3.0.1", enclosure("ftp://updates.example/3.tar.gz")) +
      release("3.0-beta", "3 beta", enclosure("https://updates.example/b.tar.gz")) +
      release("302", "3.0.2", enclosure("https://a.example/a") + enclosure("https://a.example/b")) +
      release("303", "3.0.3", enclosure("https://a.example/a", " length=\"-1\" pandrel:edSignature=\"c2ln\"")) +
      item("<pandrel:version>304</pandrel:version>"));
  // Nine items go in: 150, 200 and 90 are kept, and the six after them are counted as skipped
  // rather than making the whole feed fail.
  const Appcast appcast = parseAppcast(document);
  ASSERT_EQ(appcast.items.size(), 3u);
  EXPECT_EQ(appcast.skippedItems, 6u);
  // Items keep the document's order, they are not sorted by version: index 1 is the second release
  // written above.
  EXPECT_EQ(appcast.items[1], (AppcastItem{"Pandrel 2.0", "200", "2.0", "http://127.0.0.1:9/2.0.tar.gz", 12, "c2ln"}));

  EXPECT_EQ(newestUpdate(appcast, "1")->version, "200");
  EXPECT_EQ(newestUpdate(appcast, "160")->version, "200");
  // An update must be strictly above the running build, so 200 is not offered to 200.
  EXPECT_FALSE(newestUpdate(appcast, "200"));
  EXPECT_FALSE(newestUpdate(appcast, "1000"));
  EXPECT_FALSE(newestUpdate(appcast, ""));  // a build that does not know its version
  EXPECT_FALSE(newestUpdate(Appcast{}, "1"));
  // Without a short version string the version is shown.
  const Appcast plain = parseAppcast(feed(item("<pandrel:version>7</pandrel:version>" +
                                               enclosure("https://a.example/7.tar.gz"))));
  ASSERT_EQ(plain.items.size(), 1u);
  EXPECT_EQ(plain.items[0].displayVersion, "7");
  EXPECT_FALSE(plain.items[0].archiveLength.has_value() && *plain.items[0].archiveLength != 12);
}

TEST(Appcast, RefusesHostileDocumentsWhole) {
  // Each document has one reason to be refused. The malformed one is cut after 120 characters,
  // which falls inside the closing tag of the channel's title. The oversized one is well formed,
  // but its blanks alone fill kAppcastMaxBytes and the surrounding elements push it over the
  // limit.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"entity expansion",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
       "<rss><channel><item><title>&b;</title></item></channel></rss>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><rss>&x;</rss>"},
      {"not rss", "<html><item/></html>"},
      {"malformed", feed(release("200", "2.0", enclosure("https://a.example/x"))).substr(0, 120)},
      {"unbalanced", "<rss><channel></rss>"},
      {"nested items", "<rss><channel><item><item/></item></channel></rss>"},
      {"empty", ""},
      {"oversized", feed(std::string(kAppcastMaxBytes, ' '))},
  };
  for (const auto& [name, document] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(parseAppcast(document), AppcastError);
  }
}

TEST(Appcast, VersionOrder) {
  // Numbers are compared by value, not as text: 2 comes before 10, and 1.2 before 1.10. Leading
  // zeros do not count, and 1.0 equals 1 because the missing number is 0. The long pair is beyond
  // 64 bits and differs in its last digit, so a conversion that overflows or rounds would miss it.
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"1", "2", -1},       {"2", "10", -1},     {"1.2", "1.10", -1}, {"1.0", "1", 0},
      {"01.2", "1.2", 0},   {"2.0.1", "2", 1},   {"1.9.9", "2", -1},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"1..2", "1", 0},     {"abc", "1", 0},
  };
  for (const auto& [a, b, order] : cases) {
    EXPECT_EQ(compareVersions(a, b), order) << a << " vs " << b;
    // Swapping the arguments must flip the sign. The exact comparison also holds the result to -1,
    // 0 or 1, which is narrower than the header's promise of a sign.
    EXPECT_EQ(compareVersions(b, a), -order) << b << " vs " << a;
  }
}

TEST(UpdateArchive, SignatureChecks) {
  // Two separate key pairs let the test tell a damaged signature from a sound one made with the
  // wrong key.
  const testing::SigningKey key;
  const testing::SigningKey other;
  const std::string data = "archive bytes";
  const std::string signature = key.sign(data);
  EXPECT_TRUE(verifyUpdateSignature(data, signature, key.publicKeyBase64()));
  EXPECT_FALSE(verifyUpdateSignature(data + "!", signature, key.publicKeyBase64()));
  EXPECT_FALSE(verifyUpdateSignature(data, signature, other.publicKeyBase64()));
  // The signature is genuine for these bytes, but made by a key other than the one given, so it
  // must not count.
  EXPECT_FALSE(verifyUpdateSignature(data, other.sign(data), key.publicKeyBase64()));
  EXPECT_FALSE(verifyUpdateSignature(data, "not base64!", key.publicKeyBase64()));
  // Here the public key is at fault: it is proper base64, but eight characters with one padding
  // sign hold five bytes and an Ed25519 key has 32. Unusable keys and signatures give false, not
  // an exception.
  EXPECT_FALSE(verifyUpdateSignature(data, signature, "c2hvcnQ="));
  EXPECT_FALSE(verifyUpdateSignature(data, "", key.publicKeyBase64()));
}

TEST(UpdateArchive, UnpacksFilesFoldersAndInnerLinks) {
  fixtures::TempDir dir("pandrel-archive");
  // The program is packed with mode 04755, so its set-user-id bit has to be dropped on the way
  // out. The link named program resolves in steps: current leads to lib, the parent of lib is the
  // staging folder, and pandrel lies there.
  const std::string archive = testing::packArchive({
      {"./", "", AE_IFDIR, "", false, 0755},
      {"pandrel", "new program", AE_IFREG, "", false, 04755},
      {"lib/", "", AE_IFDIR, "", false, 0755},
      {"lib/libpandrel.so.2", "library", AE_IFREG, "", false, 0644},
      {"lib/libpandrel.so", "", AE_IFLNK, "libpandrel.so.2"},
      // Through a link to a folder and back up: the folder's parent is still inside.
      {"current", "", AE_IFLNK, "lib"},
      {"program", "", AE_IFLNK, "current/../pandrel"},
  });
  unpackUpdateArchive(archive, dir / "staged");
  // The expected map names the regular files alone; the links are checked one by one below.
  EXPECT_EQ(testing::folderFiles(dir / "staged"),
            (std::map<std::string, std::string>{{"pandrel", "new program"}, {"lib/libpandrel.so.2", "library"}}));
  // The link must survive as a link with its relative text unchanged, so that it still holds after
  // the staging folder is moved into place.
  EXPECT_EQ(fs::read_symlink(dir / "staged/lib/libpandrel.so"), "libpandrel.so.2");
  EXPECT_EQ(fs::canonical(dir / "staged/program"), fs::canonical(dir / "staged/pandrel"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "staged/pandrel").c_str(), &info), 0);
  // The mask 07000 covers the set-user-id, set-group-id and sticky bits together.
  EXPECT_EQ(info.st_mode & 07000, 0u);  // no set-id bits
  EXPECT_NE(info.st_mode & 0100, 0u);   // still executable
}

// Whatever modes the archive names, the unpacked program is writable by its owner alone: folders and
// programs 0755, other files 0644.
TEST(UpdateArchive, UnpackedModesAreThoseOfAProgramFolder) {
  fixtures::TempDir dir("pandrel-archive-modes");
  // The modes stray in both directions: 0777 and 0666 are too open, 0710 and 0 too closed, and
  // 06777 adds set-id bits. What carries over is whether a file is executable, so 0710 becomes
  // 0755 while 0 becomes 0644.
  const std::string archive = testing::packArchive({
      {"./", "", AE_IFDIR, "", false, 0777},
      {"pandrel", "program", AE_IFREG, "", false, 0777},
      {"helper", "program", AE_IFREG, "", false, 0710},
      {"Info.plist", "plist", AE_IFREG, "", false, 0666},
      {"lib/", "", AE_IFDIR, "", false, 0777},
      {"lib/libpandrel.so.2", "library", AE_IFREG, "", false, 06777},
      {"lib/closed", "data", AE_IFREG, "", false, 0},
      {"share/", "", AE_IFDIR, "", false, 0700},
  });
  unpackUpdateArchive(archive, dir / "staged");
  // The empty name stands for the staging folder itself, whose mode is checked like those of the
  // folders within it.
  const std::map<std::string, unsigned> expected = {
      {"", 0755},        {"pandrel", 0755},  {"helper", 0755},       {"Info.plist", 0644},
      {"lib", 0755},     {"lib/libpandrel.so.2", 0755}, {"lib/closed", 0644}, {"share", 0755},
  };
  for (const auto& [name, mode] : expected) {
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "staged" / name).c_str(), &info), 0) << name;
    // The mask 07777 includes the set-id and sticky bits, so a leftover one fails the comparison
    // too.
    EXPECT_EQ(info.st_mode & 07777, mode) << "'" << name << "' is " << std::oct << (info.st_mode & 07777);
  }
}

// Bytes that do not compress, so that cutting an archive cuts into its data.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  // A xorshift generator with a fixed start value gives the same bytes on every run. The start
  // must not be zero, because shifting and xoring zero yields zero for ever.
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The cast keeps the lowest eight bits of the state.
    byte = static_cast<char>(state);
  }
  return bytes;
}

TEST(UpdateArchive, RefusesUnsafeOrBrokenArchivesAndKeepsNothing) {
  fixtures::TempDir dir("pandrel-archive");
  // With 100000 bytes of noise the packed archive stays large, so half of it ends in the middle of
  // the file's data.
  const std::string whole = testing::packArchive({{"pandrel", noise(100000)}});
  // The third value is the reason the error must report. In the dot-dot case a harmless file comes
  // first, so refusing a later entry must also undo what was already written. In the twice chained
  // case d/up leads back to the staging folder, and the step up after it leaves that folder.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"absolute name", testing::packArchive({{"/tmp/pandrel-evil", "x"}}), "unsafe_entry"},
      {"dot-dot name", testing::packArchive({{"ok", "x"}, {"lib/../../evil", "x"}}), "unsafe_entry"},
      {"link outside", testing::packArchive({{"lib", "", AE_IFLNK, "../../etc"}}), "unsafe_entry"},
      {"absolute link", testing::packArchive({{"etc", "", AE_IFLNK, "/etc"}}), "unsafe_entry"},
      {"through a link", testing::packArchive({{"sub/", "", AE_IFDIR, "", false, 0755}, {"lib", "", AE_IFLNK, "sub"},
                                               {"lib/x", "x"}}),
       "unsafe_entry"},
      // Each link alone stays inside; followed through the first, the second names the parent.
      {"chained links", testing::packArchive({{"l1", "", AE_IFLNK, "."}, {"peek", "", AE_IFLNK, "l1/../x"}}),
       "unsafe_entry"},
      {"chained links, the inner one made last",
       testing::packArchive({{"peek", "", AE_IFLNK, "l1/../x"}, {"l1", "", AE_IFLNK, "."}}), "unsafe_entry"},
      {"links chained twice", testing::packArchive({{"d/", "", AE_IFDIR, "", false, 0755}, {"d/up", "", AE_IFLNK, ".."},
                                                    {"esc", "", AE_IFLNK, "d/up/../etc"}}),
       "unsafe_entry"},
      {"hard link", testing::packArchive({{"a", "x"}, {"b", "", AE_IFREG, "a", true}}), "unsafe_entry"},
      {"device", testing::packArchive({{"dev", "", AE_IFCHR}}), "unsafe_entry"},
      {"fifo", testing::packArchive({{"pipe", "", AE_IFIFO}}), "unsafe_entry"},
      {"not an archive", "this is not a gzip tar archive", "unreadable_archive"},
      {"truncated", whole.substr(0, whole.size() / 2), "unreadable_archive"},
      {"empty archive", testing::packArchive({}), "unreadable_archive"},
  };
  for (const auto& [name, archive, reason] : cases) {
    SCOPED_TRACE(name);
    try {
      unpackUpdateArchive(archive, dir / "staged");
      // ADD_FAILURE records the failure without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "unpacked";
    } catch (const UpdateArchiveError& error) {
      EXPECT_EQ(error.reason(), reason) << error.what();
    }
    // A refused archive leaves no staging folder at all, which also gives the next case a fresh
    // start.
    EXPECT_FALSE(fs::exists(dir / "staged"));
  }
  // The absolute name must not have been written at its own place either, which the staging folder
  // could not show.
  EXPECT_FALSE(fs::exists("/tmp/pandrel-evil"));

  UnpackLimits small;
  // Each file of 600 bytes fits under the limit of 1000, but together they make 1200. The limit
  // therefore has to be counted across entries, not per file.
  small.maxTotalBytes = 1000;
  try {
    unpackUpdateArchive(testing::packArchive({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}),
                        dir / "staged", small);
    ADD_FAILURE() << "unpacked";
  } catch (const UpdateArchiveError& error) {
    EXPECT_EQ(error.reason(), "too_large");
  }
  EXPECT_FALSE(fs::exists(dir / "staged"));
}

TEST(UpdateArchive, KeepsOnlyTheBuildOffered) {
  fixtures::TempDir dir("pandrel-archive");
  auto plist = [](const std::string& build) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" + build +
           "</string></dict></plist>";
  };
  // The last two values are the build offered by the feed and the expected message, empty when the
  // build is accepted; the running build is 100 throughout. 200.0 equals 200 in version order and
  // is still refused, since the text must match exactly. In the last case the character reference
  // stands for a line break, and the message leaves that text out so it cannot start a line of its
  // own.
  const std::vector<std::tuple<const char*, std::map<std::string, std::string>, std::string, std::string>> cases = {
      {"the offered build", {{"Info.plist", plist("200")}}, "200", ""},
      {"an older build offered as newer", {{"Info.plist", plist("3")}}, "999", "the archive holds build 3, not 999"},
      {"another spelling of the offered build", {{"Info.plist", plist("200.0")}}, "200",
       "the archive holds build 200.0, not 200"},
      {"the offered build, no newer than the running one", {{"Info.plist", plist("100")}}, "100",
       "the archive's build 100 is not newer than the running 100"},
      {"no property list", {{"pandrel", "program"}}, "200", "the archive holds no Info.plist"},
      {"a build that is no version", {{"Info.plist", plist("2&#10;forged line")}}, "200",
       "the archive holds no version text, not 200"},
  };
  for (const auto& [name, files, offered, refusal] : cases) {
    SCOPED_TRACE(name);
    std::vector<ArchiveEntry> entries;
    for (const auto& [file, content] : files) entries.push_back({file, content});
    unpackUpdateArchive(testing::packArchive(entries), dir / "staged");
    try {
      checkUnpackedVersion(dir / "staged", offered, "100");
      // Getting here means the build was accepted, which is right only for the case without a
      // refusal.
      EXPECT_EQ(refusal, "");
    } catch (const UpdateArchiveError& error) {
      EXPECT_EQ(error.reason(), "version_mismatch");
      EXPECT_EQ(error.what(), refusal);
    }
    // An accepted build leaves its folder in place, so it is removed before the next case unpacks
    // to the same path.
    fs::remove_all(dir / "staged");
  }
}

TEST(UpdateArchive, ReplacesTheInstallFolder) {
  fixtures::TempDir dir("pandrel-archive");
  fs::create_directories(dir / "Pandrel/old");
  std::ofstream(dir / "Pandrel/pandrel") << "old program";
  unpackUpdateArchive(testing::packArchive({{"pandrel", "new program"}, {"Info.plist", "plist"}}), dir / "Pandrel.update");
  replaceInstallFolder(dir / "Pandrel", dir / "Pandrel.update");
  EXPECT_EQ(testing::folderFiles(dir / "Pandrel"),
            (std::map<std::string, std::string>{{"Info.plist", "plist"}, {"pandrel", "new program"}}));
  EXPECT_FALSE(fs::exists(dir / "Pandrel.update"));
  // Nothing else may remain beside the program folder, such as a set-aside copy of the old one.
  for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(entry.path().filename(), "Pandrel");

  // Nothing staged: the installed folder stays as it is.
  EXPECT_THROW(replaceInstallFolder(dir / "Pandrel", dir / "Pandrel.update"), UpdateArchiveError);
  EXPECT_EQ(testing::folderFiles(dir / "Pandrel").at("pandrel"), "new program");
}

}  // namespace
}  // namespace pandrel::shell
