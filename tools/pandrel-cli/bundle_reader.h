// Opening a built snapshot bundle the way its reader does: derive the batch key from the sync key and
// the batch id, check and open every part file, LZFSE-decode it, unpack its page documents and read
// each page's envelope. The result is a summary of the pages plus every problem found on the way.
//
// The bundle is described by the manifest `pandrel-cli bundle` writes beside the part files
// ("bundle.json": the PreparedSyncBootstrapBundle record as JSON). Part files are looked up in the
// manifest's folder by the file name of their recorded path, so a moved bundle folder still opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pandrel::cli::bundle_reader {

// The manifest's file name inside a bundle folder.
inline constexpr std::string_view kManifestFileName = "bundle.json";

// "PANDREL_BOOTSTRAP_PART_V1" and a line feed: the start of a payload that packs several pages.
inline constexpr std::string_view kPackedPartMagic = "PANDREL_BOOTSTRAP_PART_V1\n";

// The page documents of one decoded part payload: the payload itself when it is a single document,
// else the length-prefixed documents after the magic and the count. Throws std::runtime_error when a
// packed payload is cut short or has bytes after its last page.
std::vector<std::string_view> unpackPayload(std::span<const std::uint8_t> payload);

struct CollectionCounts {
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  std::uint64_t calls = 0;
  std::uint64_t contacts = 0;
  std::uint64_t imageAssets = 0;
};

struct PageSummary {
  std::uint32_t partNumber = 0;
  std::uint64_t pageIndex = 0;
  std::uint64_t pageCount = 0;
  std::string kind;  // "header", "contacts", "image_assets", "conversations", "calls", "messages"
  std::uint64_t bytes = 0;
  CollectionCounts counts;
  std::uint64_t selfHandles = 0;  // header page only
  std::string userId;             // the envelope's user_id ("" when missing)
  std::uint64_t syncedAt = 0;     // the envelope's synced_at (0 when missing)
};

struct BundleSummary {
  std::string batchId;
  std::string userId;
  std::uint64_t syncedAt = 0;
  std::uint64_t recordCount = 0;  // as recorded; 0 with no part is the bundle of an empty history
  std::uint64_t partCount = 0;
  std::uint64_t partBytes = 0;
  std::uint64_t payloadBytes = 0;  // decoded payload bytes of all parts
  std::vector<PageSummary> pages;  // in the order read
  CollectionCounts totals;
  std::string payloadSha256;          // as recorded
  std::string computedPayloadSha256;  // over the part files in part-number order
  bool payloadSha256Matches = false;
  std::vector<std::string> problems;  // empty when everything checked out

  bool ok() const { return problems.empty(); }
};

// Reads the bundle whose manifest is `manifestPath` (or, for a folder, its "bundle.json") with
// `syncKey` (32 bytes). Problems with a part or a page are collected and the reading goes on with the
// next part; only an unreadable manifest or a key of the wrong length throws std::runtime_error.
BundleSummary openBundle(const std::filesystem::path& manifestPath, std::span<const std::uint8_t> syncKey);

nlohmann::ordered_json toJson(const BundleSummary& summary);

}  // namespace pandrel::cli::bundle_reader
