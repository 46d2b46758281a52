/*
 * Writes two Contacts stores, a group photo and a call history that describe overlapping people,
 * and returns the paths in the order written. The people are tied together only by their numbers
 * and addresses, which may be spelled differently from store to store, so a reader has to
 * normalise them to find the matches. Each database is built in a block of its own, which closes
 * its connection before the next step starts. Literal data and fixed picture seeds take the place
 * of clock or random values.
 */
#include "testing/demo_home_contacts.h"

#include "testing/attachments.h"
#include "testing/call_history_db.h"
#include "testing/contacts_db.h"
#include "testing/images.h"
#include "testing/messages_db.h"

namespace pandrel::fixtures {
namespace {

namespace fs = std::filesystem;

// Fills only names, id, numbers and addresses. The key stays absent, so add() numbers the cards
// from 1 in the order they are added; pictures and flags stay NULL unless set afterwards.
ContactCard card(std::optional<std::string> first, std::optional<std::string> last, std::string unique_id,
                 std::vector<std::string> phones, std::vector<std::string> emails = {}) {
  ContactCard c;
  c.first_name = std::move(first);
  c.last_name = std::move(last);
  c.unique_id = std::move(unique_id);
  c.phones = std::move(phones);
  c.emails = std::move(emails);
  return c;
}

}  // namespace

std::vector<DemoHomeStore> write_demo_home_contacts(const fs::path& home) {
  std::vector<DemoHomeStore> written;
  const fs::path addressbook = addressbook_dir(home);

  // The top-level store: the people of the realistic Messages history, with numbers written the way
  // people type them into their address book.
  {
    auto store = ContactsStore::create(store_path(addressbook, std::nullopt));
    ContactCard maya = card("Maya", "Fischer", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A01:ABPerson",
                            {"+1 (555) 123-0001"}, {"maya.fischer@example.com"});
    maya.thumbnail_blob = inline_picture_blob(make_jpeg(640, 480, 11));
    store.add(maya);
    store.add(card("Jonas", "Weber", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A02:ABPerson", {"+1 555 123 0002"}));
    // This card has no number, and its address is in mixed case here but in lower case in the call
    // history, so the two match only when case is ignored.
    ContactCard anna = card("Anna", "Keller", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A03:ABPerson", {},
                            {"Anna.Keller@Example.com"});
    anna.thumbnail_blob = inline_picture_blob(make_png(400, 400, PngLayout::Gray, 12));
    store.add(anna);
    store.add(card("Oliver", "Bennett", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A04:ABPerson", {"+44 7700 900123"}));
    ContactCard yuki = card("ゆき", "山田", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A05:ABPerson", {"+81 3-1234-5678"});
    yuki.image_blob = inline_picture_blob(make_jpeg(300, 900, 13));
    store.add(yuki);
    // No first or last name: this card carries just an organization, and its number lacks a
    // country code, as does the "650-253-0000" of the call history.
    ContactCard shop;
    shop.organization = "Corner Bakery";
    shop.display_flags = 1;
    shop.unique_id = "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A06:ABPerson";
    shop.phones = {"(650) 253-0000"};
    store.add(shop);
    ContactCard quiet;
    quiet.composite_name = "Sam";
    quiet.unique_id = "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A07:ABPerson";
    quiet.emails = {"friend@example.org"};
    store.add(quiet);
    written.push_back({"contacts", store.path()});
  }

  // An account source: Dmitri with a picture kept outside the store, and a newer card for Jonas that
  // takes his number over.
  {
    auto store = ContactsStore::create(store_path(addressbook, kDemoContactsSourceId));
    // This string names the file and is also stored in both picture columns, so one file serves
    // thumbnail and image. It must be 36 characters long or external_picture_blob() throws.
    const std::string picture = "C1D2E3F4-A5B6-4C7D-8E9F-0A1B2C3D4E5F";
    write_external_picture(addressbook, kDemoContactsSourceId, picture, make_png(1000, 200, PngLayout::Rgba, 14));
    ContactCard dmitri = card("Дмитрий", "Иванов", "9B8A7C6D-5E4F-4321-8765-0FEDCBA98701:ABPerson",
                              {"+7 916 123-45-67"});
    dmitri.thumbnail_blob = external_picture_blob(picture);
    dmitri.image_blob = external_picture_blob(picture);
    store.add(dmitri);
    // The digits equal those of "+1 555 123 0002" on the top-level card, so the two stores hold
    // different last names for one number.
    store.add(card("Jonas", "Weber-Lang", "9B8A7C6D-5E4F-4321-8765-0FEDCBA98702:ABPerson", {"+15551230002"},
                   {"jonas@example.net"}));
    written.push_back({"contacts_source", store.path()});
  }

  written.push_back({"group_photo", write_group_photo(attachments_dir(home), "3f", "03", kDemoGroupPhotoGuid,
                                                      make_jpeg(720, 540, 15))});

  // The call history: calls in both directions over phone and FaceTime, answered and missed, some
  // without a unique id, one with a caller name of its own, one from an unknown number.
  {
    auto store = CallHistoryStore::create(call_history_path(home));
    const std::int64_t day = 86'400'000;
    const std::int64_t start = unix_ms(2024, 5, 3, 9, 15);
    // A null pointer leaves the column NULL, but `address` and `provider` are assigned without a
    // test and must not be null.
    struct Call {
      const char* unique_id;
      const char* address;
      std::int64_t offset_ms;
      double duration;
      int originated;
      int answered;
      int call_type;
      const char* provider;
      const char* name;
      const char* location;
      const char* country;
    };
    const Call calls[] = {
        {"1D3F5A7C-0001-4B2E-9C4D-6E8F0A1B2C01", "+15551230001", 0, 754.2, 1, 1, 1, "com.apple.Telephony", nullptr,
         "Denver, CO", "us"},
        {"1D3F5A7C-0002-4B2E-9C4D-6E8F0A1B2C02", "(555) 123-0002", day, 0.0, 0, 0, 1, "com.apple.Telephony",
         nullptr, nullptr, "us"},
        {nullptr, "anna.keller@example.com", 2 * day, 1830.5, 1, 1, 8, "com.apple.FaceTime", nullptr, nullptr,
         nullptr},
        {nullptr, "+447700900123", 3 * day + 3'600'000, 0.0, 1, 0, 16, "com.apple.FaceTime", nullptr, nullptr,
         nullptr},
        {"1D3F5A7C-0005-4B2E-9C4D-6E8F0A1B2C05", "+81312345678", 5 * day, 62.0, 0, 1, 1, "com.apple.Telephony",
         nullptr, "Japan", "jp"},
        {"1D3F5A7C-0006-4B2E-9C4D-6E8F0A1B2C06", "+79161234567", 8 * day, 0.4, 0, 0, 1, "com.apple.Telephony",
         nullptr, "Russia", "ru"},
        {nullptr, "+15557770000", 9 * day, 0.0, 0, 0, 1, "com.apple.Telephony", "  Unknown Caller  ", nullptr, "us"},
        {"1D3F5A7C-0008-4B2E-9C4D-6E8F0A1B2C08", "650-253-0000", 13 * day, 95.0, 1, 1, 1, "com.apple.Telephony",
         nullptr, "Mountain View, CA", "us"},
        {nullptr, "+971501234567", 21 * day, 310.0, 1, 1, 8, "com.apple.FaceTime", nullptr, nullptr, nullptr},
        {"", "", 22 * day, 5.0, 0, 1, 1, "com.apple.Telephony", nullptr, nullptr, nullptr},  // no address: skipped
        {"1D3F5A7C-0011-4B2E-9C4D-6E8F0A1B2C11", "+1 555 123 0001", 34 * day, 0.0, 0, 0, 16, "com.apple.FaceTime",
         nullptr, nullptr, nullptr},
    };
    for (const Call& c : calls) {
      CallRow row;
      // An empty string is not a null pointer, so the row with "" stores an empty id, unlike the
      // rows with nullptr, which store NULL.
      if (c.unique_id) row.unique_id = c.unique_id;
      row.address = c.address;
      // Offsets are in milliseconds and are added before the conversion: 3 * day + 3'600'000 puts
      // a call 3 days and 1 hour after `start`.
      row.date = call_date(start + c.offset_ms);
      row.duration = c.duration;
      row.originated = c.originated;
      row.answered = c.answered;
      row.call_type = c.call_type;
      // Decided by the address, not by the call type: the FaceTime call to the +44 number gets 2,
      // the one to an e-mail address gets 3, and the empty address gets 2.
      row.handle_type = std::string_view(c.address).find('@') != std::string_view::npos ? 3 : 2;
      row.call_category = c.call_type == 8 ? 2 : 1;
      row.disconnected_cause = c.answered ? 0 : 6;
      row.service_provider = c.provider;
      if (c.name) row.name = c.name;
      if (c.location) row.location = c.location;
      if (c.country) row.iso_country_code = c.country;
      store.add(row);
    }
    written.push_back({"call_history", store.path()});
  }
  return written;
}

}  // namespace pandrel::fixtures
