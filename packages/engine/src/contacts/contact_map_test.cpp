/*
 * Tests the contact map against real store files written into a temporary directory. Most tests
 * write cards or chats through the fixtures, build or load a map, and then check its answers
 * together with the captured log lines, since skipped stores and failed reads show up only as
 * warnings and not as errors. Phone tests fix the default region first, because the same digits
 * can normalise differently under another one. The last test exercises the handle memo alone,
 * without a map.
 */
#include "contacts/contact_map.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "contacts/contacts_test_support.h"
#include "logging.h"
#include "testing/attachments.h"
#include "testing/contacts_db.h"
#include "testing/images.h"
#include "testing/messages_db.h"

namespace engine::contacts {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using pandrel::fixtures::ContactCard;
using pandrel::fixtures::ContactsStore;
using pandrel::fixtures::ImageSize;
using test_support::TempDir;

// Leaves the primary key and picture fields at their defaults; tests that depend on record order
// or pictures set them on the returned card.
ContactCard person(std::string first, std::string last, std::vector<std::string> phones,
                   std::vector<std::string> emails = {}, std::optional<std::string> uid = std::nullopt) {
  ContactCard c;
  c.first_name = std::move(first);
  c.last_name = std::move(last);
  c.phones = std::move(phones);
  c.emails = std::move(emails);
  c.unique_id = std::move(uid);
  return c;
}

ContactMap build(const fs::path& dir) {
  auto map = ContactMap::from_addressbook_db(dir);
  EXPECT_TRUE(map.ok());
  return std::move(map).value();
}

// Copies the name out of the map, so the result does not depend on the map's lifetime and compares
// directly with a string or nullopt.
std::optional<std::string> name_of(const ContactMap& map, std::string_view handle) {
  auto name = map.resolve(handle);
  return name ? std::optional<std::string>(*name) : std::nullopt;
}

std::optional<ImageSize> size_of(const Bytes& jpeg) { return pandrel::fixtures::jpeg_size(jpeg); }

TEST(ContactMapBuild, MissingDirectoryGivesTheEmptyMapAndOneWarning) {
  TempDir home;
  logging::ScopedCapture capture("debug");
  ContactMap map = build(home.path() / "nowhere");
  EXPECT_TRUE(map.contacts_by_handle().empty());
  EXPECT_EQ(map.resolve("+16502530000"), std::nullopt);
  EXPECT_EQ(map.resolve_avatar("+16502530000"), nullptr);
  auto lines = capture.lines_without_time();
  // The count covers the build and both lookups above, so asking an empty map about a handle must
  // log nothing either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " WARN from_addressbook_db: address_book_directory_not_found");
}

// An existing directory without stores is a normal case: it gives the same empty map as a missing
// directory, but no warning.
TEST(ContactMapBuild, DirectoryWithoutStores) {
  TempDir home;
  logging::ScopedCapture capture("debug");
  ContactMap map = build(home.path());
  EXPECT_TRUE(map.contacts_by_handle().empty());
  EXPECT_TRUE(capture.contains("found_address_book_database_files files=0"));
  EXPECT_FALSE(capture.contains("WARN"));
}

TEST(ContactMapBuild, LaterRecordsWinAndHandlesMeetInCanonicalForm) {
  test_support::UnsetRegion region;
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  auto top = ContactsStore::create(pandrel::fixtures::store_path(dir, std::nullopt));
  // The number is listed twice on purpose: the repeat writes the same key again and must do no
  // harm. The address is in mixed case so that it meets Beta's only after normalising.
  ContactCard alpha = person("Alpha", "One", {"(650) 253-0000", "(650) 253-0000"}, {"Shared@Example.com"}, "UID-ALPHA");
  // Explicit keys fix which card comes later within the store: 5 for Alpha, then 9 for Beta.
  alpha.pk = 5;
  alpha.thumbnail_blob = pandrel::fixtures::inline_picture_blob(pandrel::fixtures::make_jpeg(300, 200, 1));
  top.add(alpha);
  ContactCard beta = person("Beta", "Two", {"650.253.0000", "+44 7911 123456"}, {"shared@example.com"}, "UID-BETA");
  beta.pk = 9;
  top.add(beta);
  // The phone text holds no digits and normalises to the empty string, so this card must leave no
  // entry in the index.
  top.add(person("Empty", "Handle", {"no digits here"}, {}, "UID-EMPTY"));
  auto source = ContactsStore::create(pandrel::fixtures::store_path(dir, "SRC-1"));
  // Another spelling of Beta's second number: with the bracketed 0 dropped, both become
  // +447911123456, so the two stores compete for one key.
  source.add(person("Gamma", "Three", {"+44 (0)7911 123 456"}, {}, "UID-GAMMA"));

  ContactMap map = build(dir);
  // Beta (larger Z_PK) names the shared number; its picture still comes from Alpha.
  EXPECT_EQ(name_of(map, "+1 (650) 253-0000"), "Beta Two");
  EXPECT_EQ(name_of(map, "6502530000"), "Beta Two");
  EXPECT_EQ(map.resolve_contact_identity("+16502530000"), "UID-BETA");
  EXPECT_EQ(map.resolve_given_name("+16502530000"), "Beta");
  // Beta has no picture and so adds no picture source, which leaves Alpha's in place. Names and
  // pictures are therefore decided separately for the same handle.
  ASSERT_NE(map.resolve_avatar("+16502530000"), nullptr);
  // The shared e-mail address too: Beta's name, Alpha's picture (Beta has none), one shared thumbnail.
  EXPECT_EQ(map.resolve_avatar("shared@example.com")->hash, map.resolve_avatar("+16502530000")->hash);
  // The source store's card beats the top-level store's.
  EXPECT_EQ(name_of(map, "+447911123456"), "Gamma Three");
  EXPECT_EQ(map.resolve_contact_identity("+447911123456"), "UID-GAMMA");
  // An upper-case e-mail handle finds the lower-case address.
  EXPECT_EQ(name_of(map, "  SHARED@EXAMPLE.COM "), "Beta Two");
  // A handle that normalises to nothing resolves to nobody, although a card holds such an entry.
  EXPECT_EQ(name_of(map, "no digits"), std::nullopt);
  EXPECT_EQ(name_of(map, ""), std::nullopt);
  // Checks the index itself, because the lookups above would stop at the empty key and never
  // notice such an entry.
  EXPECT_FALSE(map.contacts_by_handle().contains(""));
  EXPECT_EQ(name_of(map, "+15555550100"), std::nullopt);
}

TEST(ContactMapBuild, BrokenStoresAreSkippedWithWarnings) {
  test_support::UnsetRegion region;
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  // The contact query fails on this store (a column is gone) but its pictures are still read.
  auto top = ContactsStore::create(pandrel::fixtures::store_path(dir, std::nullopt));
  ContactCard pictured = person("Pic", "Tured", {"650 253 0001"});
  pictured.thumbnail_blob = pandrel::fixtures::inline_picture_blob(pandrel::fixtures::make_png(64, 64));
  top.add(pictured);
  // Dropping the column after the card is written breaks the contact query while the picture data
  // stays readable.
  top.execute("ALTER TABLE ZABCDRECORD DROP COLUMN ZDISPLAYFLAGS");
  // A store that is no database at all, and one that is a folder.
  test_support::write_file(pandrel::fixtures::store_path(dir, "SRC-JUNK"), Bytes(4096, 'x'));
  fs::create_directories(pandrel::fixtures::store_path(dir, "SRC-FOLDER"));
  auto good = ContactsStore::create(pandrel::fixtures::store_path(dir, "SRC-GOOD"));
  good.add(person("Good", "Card", {"650 253 0002"}));

  logging::ScopedCapture capture("debug");
  ContactMap map = build(dir);
  // The two halves of one store fail separately: the name is missing because the contact query
  // failed, yet the picture on the next line is found.
  EXPECT_EQ(name_of(map, "+16502530001"), std::nullopt);
  EXPECT_NE(map.resolve_avatar("+16502530001"), nullptr);
  EXPECT_EQ(name_of(map, "+16502530002"), "Good Card");
  EXPECT_TRUE(capture.contains("WARN from_addressbook_db: contacts_load_failed error_type=engine::error::EngineError"));
  // A store that fails to open is skipped before its pictures are indexed, so this warning and the
  // open failure checked below come from different stores.
  EXPECT_TRUE(capture.contains("WARN from_addressbook_db: avatar_index_failed error_type=engine::error::EngineError"));
  // All four are counted, the top store, the junk file, the folder and the good store, because the
  // count is logged before any of them is opened.
  EXPECT_TRUE(capture.contains("found_address_book_database_files files=4"));
  EXPECT_TRUE(capture.contains(
      "WARN from_addressbook_db: contacts_database_open_failed error_type=engine::db::sqlite::SqliteError"));
  // Warnings carry only an error type, so the user's directory must not appear in the log.
  EXPECT_FALSE(capture.contains(home.path().string()));
  // The folder bears a store's name; trying to open it must not create a database file inside it.
  EXPECT_FALSE(fs::exists(pandrel::fixtures::store_path(dir, "SRC-FOLDER") / "AddressBook-v22.abcddb"));
}

TEST(ContactMapAvatars, ThumbnailIsMemoisedDisplayIsNot) {
  test_support::UnsetRegion region;
  // Starts with an empty resize cache, so the first thumbnail really does the work whose log line
  // is expected below, whatever ran earlier.
  avatars::clear_resize_cache_for_testing();
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  auto top = ContactsStore::create(pandrel::fixtures::store_path(dir, std::nullopt));
  ContactCard wide = person("Wide", "Picture", {"650 253 0003"});
  wide.thumbnail_blob = pandrel::fixtures::inline_picture_blob(pandrel::fixtures::make_jpeg(800, 400, 7));
  top.add(wide);
  ContactCard broken = person("Broken", "Picture", {"650 253 0004"});
  // These bytes are not an image, which matters only when the picture is asked for; the build
  // still succeeds.
  broken.thumbnail_blob = pandrel::fixtures::inline_picture_blob(Bytes(100, 0x42));
  top.add(broken);
  auto source = ContactsStore::create(pandrel::fixtures::store_path(dir, "SRC-EXT"));
  const std::string name = "5C0E2A3B-8D1F-4E6A-9B7C-0D1E2F3A4B5C";
  pandrel::fixtures::write_external_picture(dir, "SRC-EXT", name, pandrel::fixtures::make_png(300, 600));
  ContactCard external = person("External", "Picture", {}, {"ext@example.com"});
  external.image_blob = pandrel::fixtures::external_picture_blob(name);
  source.add(external);

  ContactMap map = build(dir);
  // Display size first: the thumbnail memo stays empty.
  auto display = map.resolve_display_avatar("650-253-0003");
  ASSERT_TRUE(display);
  // The longest side goes from 800 to 512, a factor of 0.64, so the height becomes 400 * 0.64 =
  // 256.
  EXPECT_EQ(size_of(display->data), (ImageSize{512, 256}));

  logging::ScopedCapture first_capture("debug");
  auto first = map.resolve_avatar("(650) 253-0003");
  ASSERT_NE(first, nullptr);
  // The longest side goes from 800 to 125, and the height of 400 * 125 / 800 = 62.5 comes out as
  // 62.
  EXPECT_EQ(size_of(first->data), (ImageSize{125, 62}));
  EXPECT_EQ(first->hash, avatars::sha256_hex(first->data));
  EXPECT_TRUE(first_capture.contains("resize_avatar"));

  logging::ScopedCapture second_capture("trace");
  // This spelling is new to the handle memo, but it normalises to the same key, so the picture
  // memo answers with the very same object.
  auto second = map.resolve_avatar("+1 650 253 0003");
  EXPECT_EQ(second.get(), first.get());
  EXPECT_TRUE(second_capture.lines().empty());  // no picture work at all

  // A portrait picture read from an external file: here the height is the longest side, so 300 by
  // 600 becomes 62 by 125.
  EXPECT_EQ(size_of(map.resolve_avatar("EXT@example.com")->data), (ImageSize{62, 125}));

  logging::ScopedCapture broken_capture("debug");
  EXPECT_EQ(map.resolve_avatar("650 253 0004"), nullptr);
  EXPECT_EQ(map.resolve_avatar("650 253 0004"), nullptr);
  auto lines = broken_capture.lines_without_time();
  // One decode failure per call shows that a failed picture is not memoised and is tried again
  // each time.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("avatar_decode_failed") != std::string::npos; }),
            2);
}

TEST(ContactMapGroupPhotos, SuccessReplacesFailureKeeps) {
  TempDir home;
  const fs::path chat_db = home.path() / "Library" / "Messages" / "chat.db";
  const fs::path attachments = pandrel::fixtures::attachments_dir(home.path());
  // This name links the picture file written below with the chat properties that refer to it.
  const std::string photo = "0D9E8F7A-6B5C-4D3E-2F1A-0B9C8D7E6F5A";
  pandrel::fixtures::write_group_photo(attachments, "4b", "09", photo, pandrel::fixtures::make_jpeg(500, 500, 2));

  pandrel::fixtures::MessagesDb db;
  const auto a = db.add_handle("+16502530000");
  const auto b = db.add_handle("x@example.com");
  pandrel::fixtures::ChatOptions o;
  o.guid = "chat-with-photo";
  o.properties = pandrel::fixtures::group_photo_properties(photo);
  db.add_group_chat({a, b}, "Group", o);
  db.write(chat_db);

  ContactMap map = ContactMap::empty();
  {
    logging::ScopedCapture capture("debug");
    // A missing database still returns success; only the warning tells it apart from a database
    // without photos.
    ASSERT_TRUE(map.load_group_photos_from_db(home.path() / "missing.db", attachments).ok());
    EXPECT_TRUE(capture.contains("WARN load_group_photos_from_db: chat_database_not_found"));
    EXPECT_TRUE(map.group_photos().empty());
  }
  ASSERT_TRUE(map.load_group_photos_from_db(chat_db, attachments).ok());
  ASSERT_NE(map.group_photo("chat-with-photo"), nullptr);
  EXPECT_EQ(size_of(map.group_photo("chat-with-photo")->data), (ImageSize{125, 125}));
  EXPECT_EQ(map.group_photo("other"), nullptr);

  // A database whose chat rows cannot be read leaves the photos in place.
  pandrel::fixtures::MessagesDb broken;
  const auto c = broken.add_handle("+16502530000");
  const auto d = broken.add_handle("x@example.com");
  pandrel::fixtures::ChatOptions bad;
  bad.properties = pandrel::fixtures::group_photo_properties(photo);
  // The null guid makes the read of the chat rows fail, although the database itself opens.
  bad.raw = {{"guid", nullptr}};
  broken.add_group_chat({c, d}, "Broken", bad);
  broken.write(home.path() / "broken.db");
  {
    logging::ScopedCapture capture("debug");
    ASSERT_TRUE(map.load_group_photos_from_db(home.path() / "broken.db", attachments).ok());
    EXPECT_TRUE(capture.contains("WARN load_group_photos_from_db: failed_to_load_group_photos "
                                 "error_type=engine::error::EngineError"));
  }
  // Still the one photo from the first load, since the failed read returned before the assignment.
  EXPECT_EQ(map.group_photos().size(), 1u);

  // A database with no group photos replaces them with nothing.
  pandrel::fixtures::MessagesDb plain;
  // A direct chat gives a readable database with no group photo, so the load succeeds with an
  // empty result.
  plain.add_direct_chat(plain.add_handle("+16502530000"));
  plain.write(home.path() / "plain.db");
  ASSERT_TRUE(map.load_group_photos_from_db(home.path() / "plain.db", attachments).ok());
  EXPECT_TRUE(map.group_photos().empty());
}

// The first call runs without a region and keeps the national digits. Once the region is GB, the
// same text still gets the old answer, while the spelling without the space is a new key and
// becomes +447911123456, with the leading 0 replaced by +44.
TEST(ContactMapHandles, NormalisedHandlesAreMemoisedByRawText) {
  test_support::UnsetRegion region;
  HandleMemo memo;
  EXPECT_EQ(normalize_handle_cached(memo, "07911 123456"), "07911123456");
  normalize::set_default_phone_region("GB");
  EXPECT_EQ(normalize_handle_cached(memo, "07911 123456"), "07911123456");  // the memo answers
  EXPECT_EQ(normalize_handle_cached(memo, "07911123456"), "+447911123456");
  // One entry per raw spelling, even though the first entry's value equals the second entry's key:
  // lookups go by raw text only.
  EXPECT_EQ(memo.entries.size(), 2u);
}

}  // namespace
}  // namespace engine::contacts
