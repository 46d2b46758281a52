// The onboarding deck file: "onboarding-tunnel-deck-v1.json" in the program's Application Support
// folder (in its temporary folder when Application Support cannot be made), one compact JSON object
// {"version":2,"messages":[...]} with the messages in deck order, each in the tunnel message's JSON
// form (core/warp_tunnel_message_coding.h).
//
// The file holds the user's own message texts and sender names, so it is private: it is written to
// a new file that is mode 0600 from its creation, in the same 0700 folder, and renamed over the old
// one, so a reader sees the old deck or the new one whole, never a part, and no one else ever sees
// either.
//
// Its bytes come from outside the program: decoding accepts any input (not JSON, not UTF-8, nested
// too deep, numbers out of range, a bad message, another version) and answers with an empty deck.
// A file larger than kMaxDeckFileBytes, or anything but a regular file, is not read at all.
//
// Plain functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/warp_tunnel_message.h"

namespace pandrel::onboarding {

inline constexpr std::string_view kTunnelDeckFileName = "onboarding-tunnel-deck-v1.json";
// The one version written and accepted; a file with any other counts as absent.
inline constexpr std::int64_t kTunnelDeckFormatVersion = 2;
// Far above a full deck (2500 messages of at most 320 characters, with names), far below what would
// hurt to read.
inline constexpr std::size_t kMaxDeckFileBytes = 32u << 20;

// Where the deck file lives; makes its folder (0700) when missing.
std::filesystem::path tunnelDeckFileURL();

// The file's text for `messages`: compact, keys in field order, absent optional fields left out and
// every "/" in a string written as "\/".
std::string encodeTunnelDeck(const std::vector<warp::WarpTunnelMessage>& messages);

// The messages of a deck file's text, unchanged and in file order; empty when the text is not a
// version 2 deck (either form of "/", any key order).
std::vector<warp::WarpTunnelMessage> decodeTunnelDeck(std::string_view text);

// The whole file, or none when it is missing, unreadable, not a regular file or too large.
std::optional<std::string> readTunnelDeckFile(const std::filesystem::path& file);

// Replaces `file` by `bytes` atomically through a private temporary file beside it
// (runtime/atomic_file.h), first removing from its folder what processes killed mid-write left; false
// when anything failed (the old file is then unchanged).
bool writeTunnelDeckFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace pandrel::onboarding
