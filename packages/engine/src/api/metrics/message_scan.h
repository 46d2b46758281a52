// The one-pass scan behind the light statistics: five read-only queries over the Messages database,
// one an ordered pass over every message merged with the message-to-conversation links, counting sent
// messages, years, words of the user's own messages and the people the user talks with.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/types.h"
#include "db/sqlite.h"
#include "result.h"

namespace engine::api::metrics::message_scan {

struct ChatState {
  std::vector<std::optional<std::string>> participants;  // handle ids in query order, duplicates kept
  std::uint64_t personal_message_count = 0;
  bool included = false;  // passes the chat filter
  bool has_outgoing_personal = false;
};

using ChatStates = std::unordered_map<std::int64_t, ChatState>;
using Handles = std::unordered_map<std::int64_t, std::optional<std::string>>;

struct CountedMessageTotals {
  std::optional<std::int64_t> first_message_date;  // smallest message.date (nanoseconds since 2001)
  std::uint64_t sent_count = 0;
  std::map<std::int32_t, std::uint64_t> messages_per_year;
};

struct TopContact {
  std::string key;
  std::uint64_t count = 0;
  bool operator==(const TopContact&) const = default;
};

struct MessageScanResult {
  std::optional<std::int64_t> first_message_date;
  std::vector<YearMessageCount> messages_per_year;
  std::vector<WordFrequency> top_words;
  std::uint64_t tokenised_messages = 0;
  std::uint64_t unique_words = 0;
  std::optional<TopContact> top_contact;
  std::chrono::nanoseconds words_elapsed{0};
  std::uint64_t sent_count = 0;
  std::uint64_t unique_contact_count = 0;
};

// Runs the scan. With `contacts_only` no text is selected, no words are counted and `top_words_limit`
// is ignored. Any query, step or read error ends the scan.
Result<MessageScanResult> scan_messages(db::Connection& connection, bool contacts_only, std::uint32_t top_words_limit);

// The key under which a handle counts as a person: its normalised form; none for "urn:" handles and
// handles that normalise to "".
std::optional<std::string> contact_key(std::string_view handle);

// The 1:1 conversation partner with the most personal messages (ties: smallest key bytes).
std::optional<TopContact> top_contact(const ChatStates& chats);

// Distinct keys among the senders of received personal messages and the participants of conversations
// the user wrote in.
std::uint64_t unique_contact_count(const ChatStates& chats, const std::unordered_set<std::int64_t>& received_handles,
                                   const Handles& handles);

void record_counted_message(CountedMessageTotals& totals, bool from_me, std::optional<std::int64_t> date,
                            std::optional<std::int32_t> year);

}  // namespace engine::api::metrics::message_scan
