/*
 * Exercises both stages of the group photo load against files written to a temporary folder. The
 * pair tests build a chat.db whose rows carry good, odd and broken property lists and check which
 * guids come out. The walk tests hand pairs straight to the loader over a hand-made attachments
 * tree, without a database. Log lines are captured throughout, because they are the only sign of
 * why a photo was left out or how far a walk went. Tests that depend on fresh resize logging clear
 * the shared resize cache first.
 */
#include "contacts/group_photos.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "contacts/contacts_test_support.h"
#include "contacts/store_connection.h"
#include "logging.h"
#include "testing/attachments.h"
#include "testing/images.h"
#include "testing/messages_db.h"

namespace engine::contacts::group_photos {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using pandrel::fixtures::ChatOptions;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::SqlBlob;
using test_support::TempDir;

// The six guids differ in their last character only, so a match on less than the whole guid would
// mix up the photos.
constexpr const char* kPhotoA = "6F1C2B3A-0000-4000-8000-00000000000A";
constexpr const char* kPhotoB = "6F1C2B3A-0000-4000-8000-00000000000B";
constexpr const char* kPhotoC = "6F1C2B3A-0000-4000-8000-00000000000C";
constexpr const char* kPhotoD = "6F1C2B3A-0000-4000-8000-00000000000D";
constexpr const char* kPhotoE = "6F1C2B3A-0000-4000-8000-00000000000E";
constexpr const char* kPhotoF = "6F1C2B3A-0000-4000-8000-00000000000F";

// Builds the XML form of the property list. The dictionary takes over the string node, so freeing
// the dictionary frees both.
Bytes xml_properties(const char* guid) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "groupPhotoGuid", plist_new_string(guid));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  Bytes out(xml, xml + length);
  plist_to_xml_free(xml);
  plist_free(dict);
  return out;
}

// A property list that decodes but has an array as its root. It contains the key's text, so merely
// searching the bytes for the key would be fooled.
Bytes binary_array_plist() {
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_string("groupPhotoGuid"));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(array, &bin, &length);
  Bytes out(bin, bin + length);
  plist_to_bin_free(bin);
  plist_free(array);
  return out;
}

// Adds a chat with two members; the style defaults to that of a group, and nullopt leaves the
// properties out.
std::int64_t group(MessagesDb& db, std::int64_t a, std::int64_t b, std::string guid,
                   std::optional<Bytes> properties, int style = pandrel::fixtures::kGroupChatStyle) {
  ChatOptions o;
  o.guid = std::move(guid);
  o.properties = std::move(properties);
  o.style = style;
  return db.add_chat({a, b}, std::move(o));
}

std::unique_ptr<db::Connection> open(const fs::path& path) {
  auto c = open_store_connection(path.string());
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// Counts matching lines, not occurrences: a line containing the text twice counts once.
size_t count_lines(const logging::ScopedCapture& capture, std::string_view text) {
  auto lines = capture.lines_without_time();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

TEST(GroupPhotoPairs, ReadsTheGuidFromBinaryAndXmlPropertyLists) {
  TempDir dir;
  MessagesDb db;
  const auto h1 = db.add_handle("+16502530000");
  const auto h2 = db.add_handle("x@example.com");
  using pandrel::fixtures::binary_plist_dictionary;
  group(db, h1, h2, "chat-b", pandrel::fixtures::group_photo_properties(kPhotoA));
  group(db, h1, h2, "chat-a", xml_properties(kPhotoB));
  group(db, h1, h2, "chat-c", pandrel::fixtures::group_photo_properties(kPhotoA));  // shares a photo
  // This row and the next four decode properly but hold no usable guid, so they must vanish
  // without a warning.
  group(db, h1, h2, "empty-guid", binary_plist_dictionary({{"groupPhotoGuid", std::string()}}));
  group(db, h1, h2, "number-guid", binary_plist_dictionary({{"groupPhotoGuid", std::int64_t{7}}}));
  group(db, h1, h2, "data-guid", binary_plist_dictionary({{"groupPhotoGuid", SqlBlob{Bytes{1, 2}}}}));
  // Differs from the real key only in its capital G, which shows that keys are compared by case.
  group(db, h1, h2, "other-key", binary_plist_dictionary({{"GroupPhotoGuid", std::string(kPhotoC)}}));
  group(db, h1, h2, "array", binary_array_plist());
  // A valid binary header followed by a broken body, the one row here that must log a parse
  // failure.
  group(db, h1, h2, "corrupt", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xFF, 0x01});
  // Its property list is good, so the style alone keeps this chat out.
  group(db, h1, h2, "direct-style", pandrel::fixtures::group_photo_properties(kPhotoC),
        pandrel::fixtures::kDirectChatStyle);
  group(db, h1, h2, "no-properties", std::nullopt);
  db.write(dir.path() / "chat.db");

  auto connection = open(dir.path() / "chat.db");
  logging::ScopedCapture capture("debug");
  auto pairs = load_group_photo_guid_pairs(*connection);
  ASSERT_TRUE(pairs.ok()) << pairs.error().display();
  // Compares the whole map, so none of the other eight rows may leave an entry. Two chats keep the
  // same photo guid.
  EXPECT_EQ(*pairs, (GroupPhotoGuidPairs{{"chat-a", kPhotoB}, {"chat-b", kPhotoA}, {"chat-c", kPhotoA}}));
  EXPECT_EQ(count_lines(capture, "group_photo_guid_found"), 3u);
  EXPECT_EQ(count_lines(capture, "WARN"), 1u);
  EXPECT_TRUE(capture.contains("WARN group_photo_properties_parse_failed error_type=engine::plist::Error"));
}

TEST(GroupPhotoPairs, UnreadableGuidFailsTheWholeLoad) {
  TempDir dir;
  MessagesDb db;
  const auto h1 = db.add_handle("+16502530000");
  const auto h2 = db.add_handle("x@example.com");
  group(db, h1, h2, "fine", pandrel::fixtures::group_photo_properties(kPhotoA));
  ChatOptions broken;
  broken.properties = pandrel::fixtures::group_photo_properties(kPhotoB);
  broken.style = pandrel::fixtures::kGroupChatStyle;
  // Overrides the guid column with NULL, which cannot be read as text. The intact row beside it
  // does not save the load.
  broken.raw = {{"guid", nullptr}};
  db.add_chat({h1, h2}, std::move(broken));
  db.write(dir.path() / "chat.db");

  auto connection = open(dir.path() / "chat.db");
  auto pairs = load_group_photo_guid_pairs(*connection);
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.error().kind(), EngineError::Kind::Sqlite);
  // The combined call passes on the error of its first stage, so the folder given here is never
  // walked.
  auto photos = load_group_photos(*connection, dir.path());
  EXPECT_FALSE(photos.ok());
}

TEST(GroupPhotoWalk, ExactAndSubstringNamesThreeLevelsDown) {
  avatars::clear_resize_cache_for_testing();
  TempDir dir;
  const fs::path att = dir.path() / "Attachments";
  using pandrel::fixtures::write_group_photo;
  write_group_photo(att, "3a", "10", kPhotoA, pandrel::fixtures::make_jpeg(400, 300, 1));
  // The guid sits between a prefix and a suffix, so only the substring match can find it.
  write_group_photo(att, "7f", "02", std::string("at_0_") + kPhotoB + ".bak", pandrel::fixtures::make_png(90, 180));
  // Photo C: one matching folder lacks the image, another has it; either order finds it.
  fs::create_directories(att / "c0" / "01" / (std::string(kPhotoC) + "-empty"));
  // The sibling folder "01" matches too but has no image. If it is listed first, the guid must
  // stay pending until this one is reached.
  write_group_photo(att, "c0", "02", std::string("x-") + kPhotoC, pandrel::fixtures::make_jpeg(64, 64, 3));
  // Photo D only lies too high in the tree.
  test_support::write_file(att / kPhotoD / "GroupPhotoImage", pandrel::fixtures::make_jpeg(50, 50));
  // Here the guid folder is on level two, so the third level offers only the name
  // "GroupPhotoImage", which contains no guid. In the tree above, level two holds just a file and
  // is not entered.
  test_support::write_file(att / "d1" / kPhotoD / "GroupPhotoImage", pandrel::fixtures::make_jpeg(50, 50));
  // Photo E is not a picture; photo F's "GroupPhotoImage" is a folder.
  write_group_photo(att, "e1", "01", kPhotoE, Bytes{'n', 'o', 'p', 'e'});
  // A folder passes the existence check, so F counts as found and then fails when its bytes are
  // read.
  fs::create_directories(att / "f1" / "01" / kPhotoF / "GroupPhotoImage");

  GroupPhotoGuidPairs pairs = {{"chat-1", kPhotoA}, {"chat-2", kPhotoB}, {"chat-3", kPhotoA},
                               {"chat-4", kPhotoC}, {"chat-5", kPhotoD}, {"chat-6", kPhotoE},
                               {"chat-7", kPhotoF}};
  logging::ScopedCapture capture("debug");
  GroupPhotos photos = load_group_photos_for_pairs(pairs, att);
  // Four of seven conversations: D is never found, E does not decode and F cannot be read.
  ASSERT_EQ(photos.size(), 4u);
  for (const char* chat : {"chat-1", "chat-2", "chat-3", "chat-4"}) {
    ASSERT_TRUE(photos.contains(chat)) << chat;
    const avatars::ProcessedAvatar& p = photos.at(chat);
    EXPECT_EQ(p.hash, avatars::sha256_hex(p.data));
  }
  // Both conversations refer to photo A, so they must end up with identical bytes.
  EXPECT_EQ(photos.at("chat-1").hash, photos.at("chat-3").hash);
  // The longest side becomes 125 and the other follows with its fraction dropped: 300 * 125 / 400
  // = 93.75 gives 93. Below, 90 * 125 / 180 = 62.5 gives 62.
  EXPECT_EQ(pandrel::fixtures::jpeg_size(photos.at("chat-1").data), (pandrel::fixtures::ImageSize{125, 93}));
  EXPECT_EQ(pandrel::fixtures::jpeg_size(photos.at("chat-2").data), (pandrel::fixtures::ImageSize{62, 125}));
  // Counted per photo, not per conversation: A is wanted twice but found once.
  EXPECT_EQ(count_lines(capture, "group_photo_file_found"), 5u);  // A, B, C, E, F
  // The four bytes of "nope" are read without trouble and fail only at decoding.
  EXPECT_TRUE(capture.contains("WARN load_group_photos_for_pairs:resize_avatar{input_size=4}: avatar_decode_failed"));
  EXPECT_TRUE(capture.contains("WARN load_group_photos_for_pairs: group_photo_read_failed error_type=std::io::Error"));
  EXPECT_TRUE(capture.contains("loaded_group_photos total=4"));
  // Log lines must not reveal where the user's files are.
  EXPECT_FALSE(capture.contains(dir.path().string()));
}

TEST(GroupPhotoWalk, FollowsLinkedFoldersButNotLinkedFiles) {
  avatars::clear_resize_cache_for_testing();
  TempDir dir;
  const fs::path att = dir.path() / "Attachments";
  using pandrel::fixtures::write_group_photo;
  // Photo A's level-one folder is a link to a folder outside the tree; photo B's level-two "folder"
  // is a link to a file, which is not walked into.
  write_group_photo(dir.path() / "elsewhere", "aa", "01", kPhotoA, pandrel::fixtures::make_jpeg(40, 40, 1));
  fs::create_directories(att);
  // The listing reports a link, not a directory, so the walk has to ask for the type of its target
  // before entering.
  fs::create_directory_symlink(dir.path() / "elsewhere" / "aa", att / "linked");
  test_support::write_file(dir.path() / "plain-file", Bytes{'x'});
  fs::create_directories(att / "bb");
  // The target is a plain file, so this level-two entry is skipped and B remains unfound.
  fs::create_symlink(dir.path() / "plain-file", att / "bb" / "01");
  GroupPhotos photos = load_group_photos_for_pairs({{"chat-a", kPhotoA}, {"chat-b", kPhotoB}}, att);
  EXPECT_TRUE(photos.contains("chat-a"));
  EXPECT_FALSE(photos.contains("chat-b"));
}

TEST(GroupPhotoWalk, NothingWantedOrNoAttachmentsFolder) {
  TempDir dir;
  {
    logging::ScopedCapture capture("trace");
    // The folder is missing on purpose: with no pairs the loader returns before looking at it, so
    // neither the warning nor the closing total appears.
    EXPECT_TRUE(load_group_photos_for_pairs({}, dir.path() / "missing").empty());
    EXPECT_FALSE(capture.contains("loaded_group_photos"));
    EXPECT_FALSE(capture.contains("WARN"));
  }
  {
    logging::ScopedCapture capture("debug");
    EXPECT_TRUE(load_group_photos_for_pairs({{"chat", kPhotoA}}, dir.path() / "missing").empty());
    EXPECT_TRUE(capture.contains("WARN load_group_photos_for_pairs: attachments_directory_not_found"));
  }
  {
    logging::ScopedCapture capture("debug");
    EXPECT_EQ(read_attachments_dir(dir.path() / "missing"), std::nullopt);
    EXPECT_TRUE(capture.contains(
        "WARN group_photo_attachments_directory_read_failed error_type=std::io::Error"));
  }
}

TEST(GroupPhotoWalk, StopsAsSoonAsEveryPhotoIsFound) {
  TempDir dir;
  // mkdtemp creates the folder for its owner alone. The child that gives up root below runs as
  // another user and could not get in otherwise.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path att = dir.path() / "Attachments";
  fs::create_directories(att / "aa");
  fs::create_directories(att / "bb");
  // The walk lists level one in the file system's order: the photo goes into whichever folder comes
  // first, and the folder after it cannot be listed. Reaching it would log a warning.
  std::vector<fs::path> order;
  for (const auto& e : fs::directory_iterator(att)) order.push_back(e.path());
  ASSERT_EQ(order.size(), 2u);
  pandrel::fixtures::write_group_photo(att, order[0].filename().string(), "01", kPhotoA,
                                       pandrel::fixtures::make_jpeg(40, 40));
  fs::create_directories(order[1] / "01");
  // Listing this folder now fails for anyone but root, which makes a visit to it visible as a
  // warning.
  fs::permissions(order[1], fs::perms::none);

  // Returns a plain bool so that the same check can serve in the test itself and as an exit code
  // in the child.
  auto walk_finds_one_photo_without_warning = [&] {
    logging::ScopedCapture capture("debug");
    GroupPhotos photos = load_group_photos_for_pairs({{"chat", kPhotoA}}, att);
    return photos.size() == 1 && !capture.contains("group_photo_attachments_directory_read_failed");
  };
  // The same walk must warn when the unreadable folder is reached (the guid is then never found).
  auto walk_warns_when_reaching_it = [&] {
    logging::ScopedCapture capture("debug");
    // Photo B lies nowhere in the tree, so the walk cannot stop early and must try both folders.
    // Without this check, a missing warning above could simply mean that the folder was readable.
    load_group_photos_for_pairs({{"chat", kPhotoB}}, att);
    return capture.contains("group_photo_attachments_directory_read_failed");
  };

  if (::geteuid() != 0) {
    EXPECT_TRUE(walk_finds_one_photo_without_warning());
    EXPECT_TRUE(walk_warns_when_reaching_it());
  } else {
    // Root lists every folder: run the walk in a child that has given up root.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The group goes first, because after setuid the process would no longer be allowed to
      // change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // `_exit` ends the child on the spot: it runs no destructors, so the temporary folder
      // survives for the parent, and no further tests.
      if (!walk_finds_one_photo_without_warning()) ::_exit(1);
      if (!walk_warns_when_reaching_it()) ::_exit(2);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stopped late, 2: no warning when reached, 3: could not drop root";
  }
  // Gives access back so that TempDir can empty the folder; its cleanup ignores errors, so
  // leftovers would go unnoticed.
  fs::permissions(order[1], fs::perms::owner_all);
}

}  // namespace
}  // namespace engine::contacts::group_photos
