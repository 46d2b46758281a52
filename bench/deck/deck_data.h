// The benchmark's Messages database: a large, realistic chat.db written once and reused. Contacts,
// direct and group conversations, a business and a junk conversation, and `message_count` messages
// over eight years: short replies, ordinary chatter, warm phrases, laughter, links, codes, long texts,
// chain messages, texts held only in the attributed body, and tapbacks on earlier messages.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pandrel::bench {

// Writes the database to `path` (replacing it). Deterministic for a given count.
void write_deck_bench_chat_db(const std::filesystem::path& path, std::int64_t message_count);

// Writes a Contacts directory naming the benchmark's contacts and the user.
void write_deck_bench_addressbook(const std::filesystem::path& addressbook_dir);

}  // namespace pandrel::bench
