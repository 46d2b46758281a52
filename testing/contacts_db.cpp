/*
 * Builds a Contacts store as a real SQLite file. create() lays the tables on an empty database,
 * and add() then writes one record row followed by rows for its numbers and addresses, which point
 * back to it through ZOWNER. The schema variant chosen at creation is kept, because add() must
 * leave out the columns or the table that variant lacks. SQL failures surface as
 * std::runtime_error with SQLite's own message. The path helpers and write_external_picture() need
 * no open store.
 */
#include "testing/contacts_db.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace pandrel::fixtures {
namespace {

namespace fs = std::filesystem;

// Core Data's schema of the Contacts store, reduced to the tables the engine reads plus the columns
// around them that a real store carries.
constexpr const char* kRecordTable = R"sql(
CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDISPLAYFLAGS INTEGER,
  ZPRIVACYFLAGS INTEGER, ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZFIRSTNAME VARCHAR,
  ZMIDDLENAME VARCHAR, ZLASTNAME VARCHAR, ZNICKNAME VARCHAR, ZORGANIZATION VARCHAR, ZDEPARTMENT VARCHAR,
  ZJOBTITLE VARCHAR, ZNAME VARCHAR, ZSORTINGFIRSTNAME VARCHAR, ZSORTINGLASTNAME VARCHAR, ZUNIQUEID VARCHAR
  %PICTURES%);
)sql";
// The leading comma lets this text replace %PICTURES% right after the last fixed column; an empty
// replacement also leaves valid SQL.
constexpr const char* kPictureColumns = ", ZIMAGEDATA BLOB, ZTHUMBNAILIMAGEDATA BLOB, ZIMAGEHASH BLOB";
constexpr const char* kPhoneTable = R"sql(
CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISPRIMARY INTEGER,
  ZORDERINGINDEX INTEGER, ZOWNER INTEGER, ZAREACODE VARCHAR, ZCOUNTRYCODE VARCHAR, ZEXTENSION VARCHAR,
  ZFULLNUMBER VARCHAR, ZLABEL VARCHAR, ZLASTFOURDIGITS VARCHAR, ZLOCALNUMBER VARCHAR, ZUNIQUEID VARCHAR);
CREATE INDEX ZABCDPHONENUMBER_ZOWNER_INDEX ON ZABCDPHONENUMBER (ZOWNER);
)sql";
constexpr const char* kEmailTable = R"sql(
CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISPRIMARY INTEGER,
  ZORDERINGINDEX INTEGER, ZOWNER INTEGER, ZADDRESS VARCHAR, ZADDRESSNORMALIZED VARCHAR, ZLABEL VARCHAR,
  ZUNIQUEID VARCHAR);
CREATE INDEX ZABCDEMAILADDRESS_ZOWNER_INDEX ON ZABCDEMAILADDRESS (ZOWNER);
)sql";

// Runs the statements in `sql` in order until one fails. SQLite allocates the message, so it is
// copied and then released with sqlite3_free before the throw.
void exec_contacts_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    throw std::runtime_error("contacts fixture: " + text);
  }
}

struct StatementCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

StatementPtr prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("contacts fixture: ") + sqlite3_errmsg(db));
  return StatementPtr(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once. The phone and e-mail loops need that:
// their std::string becomes a temporary optional that is gone before run() steps the statement.
void bind_text(sqlite3_stmt* s, int index, const std::optional<std::string>& value) {
  if (value) sqlite3_bind_text(s, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, index);
}

void bind_blob(sqlite3_stmt* s, int index, const std::optional<std::vector<std::uint8_t>>& value) {
  if (value) sqlite3_bind_blob(s, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_null(s, index);
}

void run(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(std::string("contacts fixture: ") + sqlite3_errmsg(db));
}

}  // namespace

std::vector<std::uint8_t> inline_picture_blob(const std::vector<std::uint8_t>& picture) {
  // Sized once: growing a one-byte vector by insert trips a false -Warray-bounds in GCC 12.
  std::vector<std::uint8_t> blob(1 + picture.size());
  blob[0] = 0x01;
  std::copy(picture.begin(), picture.end(), blob.begin() + 1);
  return blob;
}

std::vector<std::uint8_t> external_picture_blob(std::string_view name36) {
  if (name36.size() != 36) throw std::invalid_argument("external picture names are 36 characters");
  std::vector<std::uint8_t> blob(1 + name36.size() + 1, 0x00);  // marker, name, terminating NUL
  blob[0] = 0x02;
  // The name fills indexes 1 to 36, so the zero fill above supplies the final NUL at index 37.
  std::copy(name36.begin(), name36.end(), blob.begin() + 1);
  return blob;
}

ContactsStore ContactsStore::create(const fs::path& file, ContactsSchema schema) {
  fs::create_directories(file.parent_path());
  // An older store has to go first, or the CREATE TABLE statements would fail on tables that
  // exist. A missing file is no error here.
  fs::remove(file);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw std::runtime_error("contacts fixture: cannot create " + file.string());
  }
  // From here the store owns `raw`, so a throw from the statements below still closes the
  // connection.
  ContactsStore store(file, raw, schema);
  exec_contacts_sql(raw, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;");
  std::string records = kRecordTable;
  // The 10 is the length of "%PICTURES%" and has to change with the placeholder.
  records.replace(records.find("%PICTURES%"), 10, schema == ContactsSchema::WithoutPictureColumns ? "" : kPictureColumns);
  exec_contacts_sql(raw, records);
  exec_contacts_sql(raw, kPhoneTable);
  if (schema != ContactsSchema::WithoutEmailTable) exec_contacts_sql(raw, kEmailTable);
  return store;
}

std::int64_t ContactsStore::add(const ContactCard& card) {
  sqlite3* db = db_.get();
  const std::int64_t pk = card.pk.value_or(next_pk_);
  // Automatic keys continue above the highest key used so far: after an explicit 5 the next is 6,
  // and a later explicit 2 leaves it at 6. A duplicate explicit key makes the INSERT fail and
  // run() throw.
  next_pk_ = std::max(next_pk_, pk + 1);
  const bool pictures = schema_ != ContactsSchema::WithoutPictureColumns;
  auto record = prepare(
      db, pictures ? "INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZUNIQUEID, ZFIRSTNAME, ZMIDDLENAME, ZLASTNAME, "
                     "ZORGANIZATION, ZNAME, ZDISPLAYFLAGS, ZTHUMBNAILIMAGEDATA, ZIMAGEDATA, ZIMAGEHASH) "
                     "VALUES (?, 22, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                   : "INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZUNIQUEID, ZFIRSTNAME, ZMIDDLENAME, ZLASTNAME, "
                     "ZORGANIZATION, ZNAME, ZDISPLAYFLAGS) VALUES (?, 22, 1, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* s = record.get();
  // Z_ENT and Z_OPT are literals in the SQL, so parameter 2 is ZUNIQUEID, not the second column.
  // These numbers must follow the question marks of both INSERT variants.
  sqlite3_bind_int64(s, 1, pk);
  bind_text(s, 2, card.unique_id);
  bind_text(s, 3, card.first_name);
  bind_text(s, 4, card.middle_name);
  bind_text(s, 5, card.last_name);
  bind_text(s, 6, card.organization);
  bind_text(s, 7, card.composite_name);
  // Text wins when both forms of the flags are given. The column has INTEGER affinity, so text
  // such as "abc" stays TEXT while "7" would be stored as the integer 7.
  if (card.display_flags_text) bind_text(s, 8, card.display_flags_text);
  else if (card.display_flags) sqlite3_bind_int64(s, 8, *card.display_flags);
  else sqlite3_bind_null(s, 8);
  if (pictures) {
    bind_blob(s, 9, card.thumbnail_blob);
    bind_blob(s, 10, card.image_blob);
    // A card with either picture gets the same 20 bytes as its hash, whatever the picture; a card
    // without one gets NULL.
    if (card.thumbnail_blob || card.image_blob) {
      const std::vector<std::uint8_t> hash(20, 0xAB);
      bind_blob(s, 11, hash);
    } else {
      sqlite3_bind_null(s, 11);
    }
  }
  run(db, s);

  int order = 0;
  for (const std::string& phone : card.phones) {
    auto p = prepare(db, "INSERT INTO ZABCDPHONENUMBER (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZORDERINGINDEX, ZOWNER, "
                         "ZFULLNUMBER, ZLABEL) VALUES (?, 24, 1, ?, ?, ?, ?, '_$!<Mobile>!$_')");
    // Numbers and addresses draw on one counter, so their keys differ across both tables: a first
    // card with two phones and one e-mail uses 1, 2 and 3.
    sqlite3_bind_int64(p.get(), 1, next_child_pk_++);
    sqlite3_bind_int(p.get(), 2, order == 0 ? 1 : 0);
    sqlite3_bind_int(p.get(), 3, order++);
    sqlite3_bind_int64(p.get(), 4, pk);
    bind_text(p.get(), 5, phone);
    run(db, p.get());
  }
  order = 0;
  for (const std::string& email : card.emails) {
    // Without the table, the addresses are dropped silently and the card is still added.
    if (schema_ == ContactsSchema::WithoutEmailTable) break;
    auto e = prepare(db, "INSERT INTO ZABCDEMAILADDRESS (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZORDERINGINDEX, ZOWNER, "
                         "ZADDRESS, ZADDRESSNORMALIZED, ZLABEL) VALUES (?, 10, 1, ?, ?, ?, ?, ?, '_$!<Home>!$_')");
    sqlite3_bind_int64(e.get(), 1, next_child_pk_++);
    sqlite3_bind_int(e.get(), 2, order == 0 ? 1 : 0);
    sqlite3_bind_int(e.get(), 3, order++);
    sqlite3_bind_int64(e.get(), 4, pk);
    bind_text(e.get(), 5, email);
    bind_text(e.get(), 6, email);
    run(db, e.get());
  }
  return pk;
}

void ContactsStore::execute(std::string_view sql) { exec_contacts_sql(db_.get(), std::string(sql)); }

fs::path addressbook_dir(const fs::path& home) { return home / "Library" / "Application Support" / "AddressBook"; }

fs::path source_dir(const fs::path& addressbook, std::string_view source_id) {
  return addressbook / "Sources" / std::string(source_id);
}

fs::path store_path(const fs::path& addressbook, std::optional<std::string_view> source_id) {
  if (!source_id) return addressbook / std::string(kAddressBookStoreName);
  return source_dir(addressbook, *source_id) / std::string(kAddressBookStoreName);
}

// A blob from external_picture_blob() refers to this file only if both were given the same name.
// The folder is created on demand, and create() removes only the store file, so pictures can be
// written before or after it.
fs::path write_external_picture(const fs::path& addressbook, std::string_view source_id, std::string_view name,
                                const std::vector<std::uint8_t>& bytes) {
  fs::path folder = source_dir(addressbook, source_id) / ".AddressBook-v22_SUPPORT" / "_EXTERNAL_DATA";
  fs::create_directories(folder);
  fs::path file = folder / std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("contacts fixture: cannot write " + file.string());
  return file;
}

}  // namespace pandrel::fixtures
