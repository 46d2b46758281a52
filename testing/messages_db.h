// Builders of realistic Messages databases (chat.db) for tests, benchmarks and the demo home.
//
// A MessagesDb collects handles, chats, messages and attachments in memory and writes them as a real
// SQLite file laid out like the macOS Messages database: the tables message, chat, handle,
// chat_message_join, chat_handle_join, attachment and message_attachment_join, with the column names,
// types and defaults of a recent macOS release. Two schema variants cover what readers must adapt to:
//
//   MessagesSchema::modern()  every optional column the engine probes is present, dates count
//                             nanoseconds since 2001-01-01 UTC;
//   MessagesSchema::legacy()  the optional columns are missing and dates count seconds since 2001.
//
// Any single optional column can be switched off on its own. Values for a column that the schema lacks
// are silently left out, so one scenario can be written with either schema.
//
// Row identifiers (ROWIDs) are handed out in order by the add_* calls, starting at 1, so a test knows
// the identifiers before the file exists. Everything is deterministic: the same calls give the same
// bytes. Malformed rows are written through `raw` overrides (a column name and any SQL value), which
// replace whatever the builder would have written for that column, and through `after_write_sql`.
//
// Unlike the real file, the guid and handle id columns carry no NOT NULL constraint, so that the rows
// that real-world corruption produces (a NULL guid, a NULL handle id) can be written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pandrel::fixtures {

// A value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB. Text that is not valid UTF-8 is
// written as given (TEXT storage class with invalid bytes).
struct SqlBlob {
  std::vector<std::uint8_t> bytes;
};
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, SqlBlob>;

// One column of a row replaced by a raw value.
struct RawColumn {
  std::string column{};
  SqlValue value{};
};

enum class DateUnit { Nanoseconds, Seconds };

struct MessagesSchema {
  // Optional columns of the message table.
  bool attributed_body = true;
  bool item_type = true;
  bool associated_message_guid = true;
  bool associated_message_type = true;
  bool associated_message_emoji = true;
  bool group_title = true;
  bool group_action_type = true;
  bool is_system_message = true;
  bool destination_caller_id = true;
  bool other_handle = true;
  // Optional columns elsewhere.
  bool chat_is_filtered = true;
  bool chat_properties = true;
  bool chat_message_join_message_date = true;
  DateUnit date_unit = DateUnit::Nanoseconds;

  static MessagesSchema modern();
  static MessagesSchema legacy();
};

// Seconds between 1970-01-01 and 2001-01-01, the epoch of Messages dates.
inline constexpr std::int64_t kAppleEpochUnixSeconds = 978307200;

// Unix milliseconds of a UTC calendar time (proleptic Gregorian).
std::int64_t unix_ms(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);
// The stored form of a Unix-millisecond time in `unit`.
std::int64_t apple_date(std::int64_t unix_ms, DateUnit unit);

// Tapback kinds as stored in message.associated_message_type. Removals add 1000.
namespace reaction {
inline constexpr int kLove = 2000;
inline constexpr int kLike = 2001;
inline constexpr int kDislike = 2002;
inline constexpr int kLaugh = 2003;
inline constexpr int kEmphasize = 2004;
inline constexpr int kQuestion = 2005;
inline constexpr int kEmoji = 2006;
inline constexpr int kRemoved = 1000;  // add to a kind: 3000 removes a love
}  // namespace reaction

// Chat styles as stored in chat.style.
inline constexpr int kGroupChatStyle = 43;
inline constexpr int kDirectChatStyle = 45;

struct HandleOptions {
  std::string service = "iMessage";
  std::optional<std::string> country = "us";
  std::vector<RawColumn> raw{};
};

struct ChatOptions {
  std::optional<std::string> guid{};  // default: derived from the participants and the style
  std::optional<std::string> display_name{};
  std::optional<std::int64_t> is_filtered = 0;  // nullopt writes NULL
  std::optional<int> style{};                     // default: 45 for one participant, 43 otherwise
  std::string service = "iMessage";
  // chat.properties: a binary property list (see group_photo_properties) or any bytes.
  std::optional<std::vector<std::uint8_t>> properties{};
  std::vector<RawColumn> raw{};
};

struct AttachmentOptions {
  std::string filename = "~/Library/Messages/Attachments/00/00/IMG_0001.heic";
  std::string mime_type = "image/heic";
  std::string uti = "public.heic";
  std::string transfer_name = "IMG_0001.heic";
  std::int64_t total_bytes = 1048576;
  std::vector<RawColumn> raw{};
};

// How message.attributedBody is written.
enum class Body {
  Auto,      // modern schema: an archived attributed string of the text; legacy: none
  None,      // NULL
  Only,      // the attributed string of `text`, and message.text NULL (newer macOS releases do this);
             // without an attributedBody column the text stays in message.text
  Separate,  // the attributed string of `body_text` beside `text`
};

struct MessageOptions {
  // Conversations the message belongs to (chat_message_join rows); empty for a message in no chat.
  std::vector<std::int64_t> chats{};
  // message.handle_id: the sender of a received message; for the user's own messages the other party
  // of a direct chat, 0 in a group. 0 means none.
  std::int64_t handle = 0;
  bool is_from_me = false;
  std::optional<std::string> text{};
  Body body = Body::Auto;
  std::optional<std::string> body_text{};                       // for Body::Separate
  std::optional<std::vector<std::uint8_t>> attributed_body{};   // exact bytes; overrides `body`
  std::int64_t at_ms = 0;                                     // Unix milliseconds; 0: a running clock
  std::optional<std::string> guid{};                            // default: a deterministic UUID
  std::string service = "iMessage";
  std::optional<std::int64_t> item_type = 0;
  std::optional<std::string> associated_message_guid{};
  std::optional<std::int64_t> associated_message_type = 0;
  std::optional<std::string> associated_message_emoji{};
  std::optional<std::string> group_title{};
  std::optional<std::int64_t> group_action_type = 0;
  std::optional<std::int64_t> is_system_message = 0;
  std::optional<std::string> destination_caller_id{};
  std::int64_t other_handle = 0;
  std::int64_t date_read_ms = 0;
  std::vector<RawColumn> raw{};
};

struct WriteOptions {
  // Leave the file in WAL mode with the newest ten messages (and their joins and after_write_sql) still
  // in "<path>-wal" beside it, as a running Messages app does; everything older is in the file itself.
  bool wal = false;
};

class MessagesDb {
 public:
  explicit MessagesDb(MessagesSchema schema = MessagesSchema::modern());

  const MessagesSchema& schema() const { return schema_; }

  // Adds a handle (a phone number, e-mail address or "urn:" business id; nullopt writes NULL) and
  // returns its ROWID.
  std::int64_t add_handle(std::optional<std::string> id, HandleOptions options = {});
  // Adds a chat with its participants (chat_handle_join rows, in the order given) and returns its ROWID.
  std::int64_t add_chat(std::vector<std::int64_t> participants, ChatOptions options = {});
  std::int64_t add_direct_chat(std::int64_t handle, ChatOptions options = {});
  std::int64_t add_group_chat(std::vector<std::int64_t> handles, std::optional<std::string> display_name,
                              ChatOptions options = {});
  // Adds a message and returns its ROWID.
  std::int64_t add_message(MessageOptions options);
  // A received text in `chat` from `handle`.
  std::int64_t add_received(std::int64_t chat, std::int64_t handle, std::string text, std::int64_t at_ms = 0);
  // A text the user sent to `chat` (handle_id is the chat's only participant in a direct chat).
  std::int64_t add_sent(std::int64_t chat, std::string text, std::int64_t at_ms = 0);
  // A tapback on `target` ("p:0/<guid>" in associated_message_guid). `emoji` goes with reaction::kEmoji.
  std::int64_t add_reaction(std::int64_t chat, std::int64_t from_handle, bool is_from_me, std::int64_t target,
                            int type, std::optional<std::string> emoji = std::nullopt, std::int64_t at_ms = 0);
  // Adds an attachment to a message and returns its ROWID.
  std::int64_t add_attachment(std::int64_t message, AttachmentOptions options = {});
  // Links an existing message to one more chat.
  void link_message(std::int64_t chat, std::int64_t message);
  // SQL run on the written file after every row (for rows no option can express).
  void after_write_sql(std::string sql);

  // The guid of a message or chat added earlier.
  const std::string& message_guid(std::int64_t message) const;
  const std::string& chat_guid(std::int64_t chat) const;
  // The handles of a chat added earlier, in the order given.
  const std::vector<std::int64_t>& chat_participants(std::int64_t chat) const;
  std::size_t message_count() const { return messages_.size(); }
  std::size_t chat_count() const { return chats_.size(); }

  // Writes the database to `path` (replacing any file there, creating parent directories). Throws
  // std::runtime_error when SQLite fails: fixtures are test code.
  void write(const std::filesystem::path& path, WriteOptions options = {}) const;

 private:
  struct Row {
    std::vector<std::pair<std::string, SqlValue>> values;
  };
  struct ChatInfo {
    std::string guid;
    std::vector<std::int64_t> participants;
  };
  struct Join {
    std::int64_t chat;
    std::int64_t message;
  };
  std::int64_t next_time();
  void put(Row& row, std::string column, SqlValue value) const;
  static void apply_raw(Row& row, const std::vector<RawColumn>& raw);

  MessagesSchema schema_;
  std::vector<Row> handles_;
  std::vector<Row> chats_;
  std::vector<ChatInfo> chat_info_;
  std::vector<Row> messages_;
  std::vector<std::string> message_guids_;
  std::vector<std::int64_t> message_dates_;  // stored form, for chat_message_join.message_date
  std::vector<Row> attachments_;
  std::vector<std::pair<std::int64_t, std::int64_t>> chat_handles_;       // chat, handle
  std::vector<Join> chat_messages_;
  std::vector<std::pair<std::int64_t, std::int64_t>> message_attachments_;  // message, attachment
  std::vector<std::string> after_sql_;
  std::int64_t clock_ms_;
  std::uint64_t guid_counter_ = 0;
};

// The bytes of an NSAttributedString archived with NSArchiver (a "streamtyped" typedstream), as
// Messages stores it in message.attributedBody: the string, one attribute run over the whole text and
// its attribute dictionary.
std::vector<std::uint8_t> attributed_body(std::string_view text);

// A binary property list (bplist00) holding a dictionary, as chat.properties stores it. Values are text,
// integers or data.
using PlistValue = std::variant<std::string, std::int64_t, SqlBlob>;
std::vector<std::uint8_t> binary_plist_dictionary(const std::vector<std::pair<std::string, PlistValue>>& entries);
// chat.properties naming a group photo by its attachment guid.
std::vector<std::uint8_t> group_photo_properties(std::string_view photo_guid);

// What the realistic fixture holds, for tests that want to name its parts.
struct RealisticMessages {
  MessagesDb db{};
  std::vector<std::int64_t> handles;       // every handle, in ROWID order
  std::vector<std::int64_t> direct_chats;  // one per contact, the business chat last
  std::vector<std::int64_t> group_chats;   // a named and an unnamed group
  std::int64_t filtered_chat = 0;          // chat.is_filtered = 2 (spam), with messages
  std::int64_t empty_chat = 0;             // a chat without messages
  std::int64_t body_only_message = 0;      // a text held only in attributedBody
  std::int64_t message_in_two_chats = 0;
  std::int64_t message_in_no_chat = 0;
  std::vector<std::string> self_handles;   // the user's destination caller ids (received messages)
};

// A few hundred messages over five years between the user and seven people and a business, in direct
// and group chats: emoji and non-Latin texts, links, long texts, tapbacks of every kind, edits of group
// names, system rows, attachments, texts held only in attributedBody, a filtered chat, an empty chat.
// The same calls every time (no randomness beyond a fixed seed). Works with either schema.
RealisticMessages realistic_messages(MessagesSchema schema = MessagesSchema::modern());

// Adds an older history (from January 2016, before everything realistic_messages writes) to its first
// six direct chats: long texts of random printable ASCII (no quote or backslash), about `text_bytes` of
// text in all, sent and received in turn, without an attributed body. Such text barely compresses,
// so a snapshot bundle carries about one part per 4 MiB of it: a home whose bundle has many parts, at
// the cost of writing the text once. Deterministic.
void add_long_history(RealisticMessages& messages, std::uint64_t text_bytes);

// Malformed message rows that the message loader skips, by the error they raise.
struct MalformedMessages {
  std::vector<std::int64_t> conversion_failures;  // invalid UTF-8 in message.text
  std::vector<std::int64_t> out_of_range;         // handle_id beyond 32 bits
  std::vector<std::int64_t> wrong_type;           // a date stored as text, a NULL guid, a REAL is_from_me
  std::size_t total() const { return conversion_failures.size() + out_of_range.size() + wrong_type.size(); }
};
// Adds those rows to `chat` of `db`.
MalformedMessages add_malformed_messages(MessagesDb& db, std::int64_t chat, std::int64_t handle);

}  // namespace pandrel::fixtures
