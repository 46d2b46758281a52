/*
 * Opens a bundle from its manifest down to single pages. openBundle derives one batch key, then
 * for each part hashes the file, decrypts it in place, decompresses it and has unpackPayload cut
 * the result into page documents. summarisePage judges each document alone, and checkPageSet then
 * compares the pages with each other, so it has to run after the last part. All of them append to
 * the same list of problems, which decides ok() and which toJson prints along with the counts. An
 * unusable manifest or key throws, while a damaged part or page is recorded and the reading goes
 * on.
 */
#include "bundle_reader.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"
#include "lzfse/lzfse.h"
#include "records_json.h"

namespace pandrel::cli::bundle_reader {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Put before the batch id to form the HKDF info. A bundle opens only if it was sealed with a key
// derived from exactly this text, so a change here makes existing bundles unreadable.
constexpr std::string_view kBatchKeyInfoPrefix = "chunk-batch:";

// Page kinds in the order pages appear in a bundle; the collection key each kind fills.
constexpr std::array<std::string_view, 6> kKindNames = {"header",        "contacts", "image_assets",
                                                        "conversations", "calls",    "messages"};

// Reads a big-endian number: 00 00 01 02 gives 258. There is no bounds check, so callers must make
// sure that four bytes are left at `at`. Each byte is widened to 32 unsigned bits first, because
// shifting a promoted signed int by 24 could overflow.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// An empty file gives an empty vector, while nullopt stands for a file that could not be read, so
// callers must test the optional and not the size.
std::optional<std::vector<std::uint8_t>> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string partName(std::uint32_t number) { return "part " + std::to_string(number); }

// The number of items of a collection member of a page, or nullopt when the member is missing or has
// the wrong JSON type.
std::optional<std::uint64_t> collectionSize(const nlohmann::json& page, const char* key, bool object) {
  auto it = page.find(key);
  // With `object` set the member must be a JSON object and its keys are counted; otherwise it must
  // be an array and its elements are counted.
  if (it == page.end() || (object ? !it->is_object() : !it->is_array())) return std::nullopt;
  return it->size();
}

// Reads one page document into a summary, adding what is wrong with it to `problems`.
std::optional<PageSummary> summarisePage(std::string_view document, std::uint32_t partNumber,
                                         std::vector<std::string>& problems) {
  // Starts each message. The page number is added once page_index is known, so earlier messages
  // name only the part.
  std::string where = partName(partNumber);
  // With exceptions off, malformed text comes back as a discarded value, so one bad page becomes a
  // problem entry and the other documents are still read.
  nlohmann::json page = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (page.is_discarded() || !page.is_object()) {
    problems.push_back(where + ": a page is not a JSON object");
    return std::nullopt;
  }
  PageSummary summary;
  summary.partNumber = partNumber;
  summary.bytes = document.size();
  // Accepts only non-negative integers: 3 passes, while -1, 3.0 and "3" are treated like a missing
  // member.
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = page.find(key);
    if (it == page.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto version = count("version");
  auto index = count("page_index");
  auto pageCount = count("page_count");
  // A missing version is nullopt, which also differs from 2 and so is reported here. The page is
  // still read.
  if (version != 2u) problems.push_back(where + ": a page's version is not 2");
  // Without both numbers checkPageSet could not place the page, so it is dropped here and its
  // records do not reach the totals.
  if (!index || !pageCount) {
    problems.push_back(where + ": a page has no page_index or page_count");
    return std::nullopt;
  }
  summary.pageIndex = *index;
  summary.pageCount = *pageCount;
  where += " page " + std::to_string(*index);

  struct Collection {
    const char* key;
    bool object;
    // Pointer to the member of CollectionCounts that takes the size, which lets one loop fill all
    // five counts.
    std::uint64_t CollectionCounts::*count;
    // Index into kKindNames. It starts at 1 because 0 is the header, which has no collection of
    // its own.
    std::uint8_t kind;
  };
  // The kind numbers must follow the order of kKindNames; if the two drift apart, pages get the
  // wrong kind and the order check in checkPageSet misjudges them.
  static constexpr std::array<Collection, 5> kCollections = {{
      {"contacts", true, &CollectionCounts::contacts, 1},
      {"image_assets", true, &CollectionCounts::imageAssets, 2},
      {"conversations", false, &CollectionCounts::conversations, 3},
      {"calls", false, &CollectionCounts::calls, 4},
      {"messages", false, &CollectionCounts::messages, 5},
  }};
  // Kinds of the collections that hold at least one item. A page with 0 contacts and 40 messages
  // ends up with {5} and is therefore a "messages" page.
  std::vector<std::uint8_t> filled;
  for (const Collection& collection : kCollections) {
    auto size = collectionSize(page, collection.key, collection.object);
    // All five members must be present on every page, the empty ones included. A missing one is
    // reported and its count stays 0.
    if (!size) {
      problems.push_back(where + ": \"" + collection.key + "\" is missing or of the wrong type");
      continue;
    }
    summary.counts.*collection.count = *size;
    if (*size > 0) filled.push_back(collection.kind);
  }
  // Only the type is checked here. Whether the member may or must be present depends on the page
  // index and is decided below.
  auto handles = page.find("self_handles");
  if (handles != page.end()) {
    if (handles->is_array()) summary.selfHandles = handles->size();
    else problems.push_back(where + ": \"self_handles\" is not an array");
  }
  auto user = page.find("user_id");
  if (user != page.end() && user->is_string()) summary.userId = user->get<std::string>();
  else problems.push_back(where + ": no \"user_id\"");
  summary.syncedAt = count("synced_at").value_or(0);
  // The comparison is with the JSON boolean, so 1 or "true" is reported just like a missing
  // member.
  auto avatars = page.find("avatars_included");
  if (avatars == page.end() || *avatars != true) problems.push_back(where + ": \"avatars_included\" is not true");

  // The index alone makes a page the header. It must carry self_handles and no records, while
  // every other page must carry records of exactly one collection and no self_handles.
  if (*index == 0) {
    summary.kind = kKindNames[0];
    if (!filled.empty()) problems.push_back(where + ": the header page carries records");
    if (handles == page.end()) problems.push_back(where + ": the header page has no \"self_handles\"");
  } else {
    if (handles != page.end()) problems.push_back(where + ": \"self_handles\" on a page other than the header");
    if (filled.size() == 1) {
      summary.kind = kKindNames[filled[0]];
    } else {
      // Neither name is in kKindNames, so kindOrder returns 6 for such a page and checkPageSet
      // leaves it out of the order check.
      summary.kind = filled.empty() ? "empty" : "mixed";
      problems.push_back(where + (filled.empty() ? ": a page without records" : ": a page with several collections"));
    }
  }
  return summary;
}

// Gives the position in kKindNames, or 6, the size of the array, for a name that is not in it.
std::uint8_t kindOrder(std::string_view kind) {
  auto it = std::find(kKindNames.begin(), kKindNames.end(), kind);
  return static_cast<std::uint8_t>(it - kKindNames.begin());
}

// Checks what only the whole set of pages shows: one page per index from 0 to the page count, the
// same count, user and sync time on every page, and kinds in bundle order.
void checkPageSet(BundleSummary& summary) {
  if (summary.pages.empty()) {
    // A history without a single record is built as no part at all; anything else needs its pages.
    if (summary.partCount != 0 || summary.recordCount != 0) summary.problems.push_back("the bundle holds no pages");
    return;
  }
  // The first page read sets the page count that the others are compared with; it need not be the
  // page with index 0.
  std::uint64_t pageCount = summary.pages.front().pageCount;
  // One slot per expected index, pointing into summary.pages, which must not grow while these
  // pointers are in use. The count comes from the page itself, so the table is capped at 2^20 =
  // 1048576 slots to keep a huge value from driving the allocation.
  std::vector<const PageSummary*> byIndex(static_cast<std::size_t>(std::min<std::uint64_t>(pageCount, 1u << 20)),
                                          nullptr);
  for (const PageSummary& page : summary.pages) {
    if (page.pageCount != pageCount) {
      summary.problems.push_back("page " + std::to_string(page.pageIndex) + " gives a page count of " +
                                 std::to_string(page.pageCount) + ", another page " + std::to_string(pageCount));
    }
    // Tested before the slot is touched, since the index is whatever the page says. Of two pages
    // with the same index the first read keeps the slot, and the later one takes no part in the
    // checks below.
    if (page.pageIndex >= byIndex.size()) {
      summary.problems.push_back("page index " + std::to_string(page.pageIndex) + " is beyond the page count");
    } else if (byIndex[page.pageIndex] != nullptr) {
      summary.problems.push_back("page index " + std::to_string(page.pageIndex) + " appears twice");
    } else {
      byIndex[page.pageIndex] = &page;
    }
  }
  // Slots still empty are missing pages: with a page count of 4 and indexes 0, 1 and 3 read, slot
  // 2 is null and the message says 1 of 4.
  std::uint64_t missing = static_cast<std::uint64_t>(std::count(byIndex.begin(), byIndex.end(), nullptr));
  if (missing > 0) summary.problems.push_back(std::to_string(missing) + " of " + std::to_string(pageCount) + " pages are missing");

  // Highest kind seen so far. Several pages of one kind in a row are fine, as only a step down is
  // reported: for kinds 0, 1, 5, 4, 5 just the fourth page is, because the maximum stays at 5.
  std::uint8_t previous = 0;
  for (const PageSummary* page : byIndex) {
    if (page == nullptr) continue;
    std::uint8_t order = kindOrder(page->kind);
    if (order < kKindNames.size()) {
      if (order < previous) {
        summary.problems.push_back("page " + std::to_string(page->pageIndex) + " (" + page->kind + ") is out of kind order");
      }
      previous = std::max(previous, order);
    }
  }
  // The lowest index present is the reference for user and sync time, so a bundle that lost its
  // header page can still be compared.
  const PageSummary* first = nullptr;
  for (const PageSummary* page : byIndex) {
    if (page == nullptr) continue;
    if (first == nullptr) {
      first = page;
    } else if (page->userId != first->userId || page->syncedAt != first->syncedAt) {
      summary.problems.push_back("page " + std::to_string(page->pageIndex) + " names another user or sync time than page " +
                                 std::to_string(first->pageIndex));
    }
  }
  // The reference page also supplies the bundle's own user and sync time. If no page got a slot,
  // both keep their defaults.
  if (first != nullptr) {
    summary.userId = first->userId;
    summary.syncedAt = first->syncedAt;
  }
}

}  // namespace

// The returned views point into `payload`, so its buffer must outlive them. A packed payload is
// the magic, a four-byte page count, then for each page a four-byte length and that many bytes.
std::vector<std::string_view> unpackPayload(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Without the magic the payload is one document, even when it is empty; the JSON check in
  // summarisePage then deals with whatever it holds.
  if (!text.starts_with(kPackedPartMagic)) return {text};
  std::size_t at = kPackedPartMagic.size();
  // `at` never exceeds the payload size, so this subtraction cannot wrap. The same form is used
  // for every check below.
  if (payload.size() - at < 4) throw std::runtime_error("packed payload ends before its page count");
  std::uint32_t count = readU32(payload, at);
  at += 4;
  std::vector<std::string_view> pages;
  // The count is not used to reserve memory. One that is too large simply fails at the first
  // length that is not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (payload.size() - at < 4) throw std::runtime_error("packed payload ends before the length of page " + std::to_string(i));
    std::uint32_t length = readU32(payload, at);
    at += 4;
    // Comparing the length with the bytes left, instead of adding it to `at`, keeps a length near
    // 2^32 from overflowing where size_t has 32 bits.
    if (payload.size() - at < length) throw std::runtime_error("packed payload ends inside page " + std::to_string(i));
    pages.push_back(text.substr(at, length));
    at += length;
  }
  // The pages must fill the payload exactly. Documents of 3 and 5 bytes move `at` from 26 to 30,
  // 37 and 46, so the payload must be 46 bytes long.
  if (at != payload.size()) throw std::runtime_error("packed payload has bytes after its last page");
  return pages;
}

BundleSummary openBundle(const fs::path& manifestPath, std::span<const std::uint8_t> syncKey) {
  if (syncKey.size() != 32) throw std::runtime_error("the sync key must be 32 bytes");
  fs::path manifestFile = fs::is_directory(manifestPath) ? manifestPath / kManifestFileName : manifestPath;
  auto manifestBytes = readFile(manifestFile);
  if (!manifestBytes) throw std::runtime_error("cannot read the bundle manifest " + manifestFile.string());
  ordered_json manifest = ordered_json::parse(manifestBytes->begin(), manifestBytes->end(), nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    throw std::runtime_error("the bundle manifest " + manifestFile.string() + " is not a JSON object");
  }
  // Used for members that must be there: the batch id goes into the key derivation and
  // payload_sha256 is what the computed hash is compared with.
  auto text = [&](const char* key) {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) {
      throw std::runtime_error(std::string("the bundle manifest has no \"") + key + "\"");
    }
    return it->get<std::string>();
  };
  auto partsJson = manifest.find("parts");
  if (partsJson == manifest.end() || !partsJson->is_array()) throw std::runtime_error("the bundle manifest has no \"parts\"");

  BundleSummary summary;
  summary.batchId = text("batch_id");
  summary.payloadSha256 = text("payload_sha256");
  // Required even when there are no parts, because checkPageSet accepts a bundle without pages
  // only if both this and the part count are 0.
  if (auto count = manifest.find("record_count"); count != manifest.end() && count->is_number_unsigned()) {
    summary.recordCount = count->get<std::uint64_t>();
  } else {
    throw std::runtime_error("the bundle manifest has no \"record_count\"");
  }
  std::vector<engine::PreparedSyncBootstrapBundlePart> parts;
  for (const auto& part : *partsJson) parts.push_back(partFromJson(part));
  // The payload hash depends on the order of the files and the loop below expects part i + 1 at
  // position i, so the order in the manifest must not matter.
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });
  summary.partCount = parts.size();

  // For a batch id of "b1" the info is "chunk-batch:b1", which ties the key to this one batch.
  std::string info = std::string(kBatchKeyInfoPrefix) + summary.batchId;
  crypto::SecretBytes batchKey(32);
  auto derived = crypto::hkdf_sha256_into(
      syncKey, {}, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), batchKey.span());
  if (!derived) throw std::runtime_error("batch key derivation failed: " + derived.error().message);
  // One cipher serves all parts; each part brings its own IV and authentication tag from its
  // record.
  auto cipher = crypto::Aes256Gcm::create(batchKey.span());
  if (!cipher) throw std::runtime_error("batch key rejected: " + cipher.error().message);

  // Runs over the part files as stored, still encrypted, and not over the decoded payloads.
  crypto::Sha256 payloadHash;
  fs::path folder = manifestFile.parent_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    std::string where = partName(part.partNumber);
    // Part numbers count from 1 and sequences from 0, so the third part must have 3 and 2. A
    // mismatch is reported but the part is still opened.
    if (part.partNumber != i + 1 || part.sequence != i) {
      summary.problems.push_back(where + ": numbered out of sequence (expected part " + std::to_string(i + 1) + ")");
    }
    fs::path file = folder / fs::path(part.filePath).filename();
    auto bytes = readFile(file);
    // A skipped file is also absent from the payload hash, so a missing part normally brings a
    // payload_sha256 problem as well.
    if (!bytes) {
      summary.problems.push_back(where + ": cannot read " + file.string());
      continue;
    }
    // Hashes and sizes describe the encrypted file, so they must be taken before open_in_place
    // overwrites the buffer.
    payloadHash.update(*bytes);
    summary.partBytes += bytes->size();
    // Encrypted and compressed size have to agree, since the authentication tag is kept in the
    // record and adds nothing to the file.
    if (bytes->size() != part.sizeBytes || part.sizeBytes != part.compressedSize) {
      summary.problems.push_back(where + ": file holds " + std::to_string(bytes->size()) + " bytes, the record says " +
                                 std::to_string(part.sizeBytes));
    }
    if (crypto::to_hex(crypto::sha256(*bytes)) != part.sha256) {
      summary.problems.push_back(where + ": SHA-256 of the file does not match its record");
    }
    // On success the buffer holds the compressed payload. On failure the part is dropped, so bytes
    // that did not pass authentication do not reach the decoder.
    auto opened = cipher->open_in_place(*bytes, part.iv, part.authTag);
    if (!opened.ok()) {
      summary.problems.push_back(where + ": cannot be opened with the batch key (" + opened.error().message + ")");
      continue;
    }
    // The size passed to the decoder is at least 1, even when the record gives an original size of
    // 0.
    lzfse::DecodeResult decoded = lzfse::decode(*bytes, std::max<std::size_t>(part.originalSize, 1));
    if (!decoded.ok) {
      summary.problems.push_back(where + ": LZFSE decoding failed: " + decoded.error);
      continue;
    }
    summary.payloadBytes += decoded.output.size();
    if (decoded.output.size() != part.originalSize) {
      summary.problems.push_back(where + ": payload is " + std::to_string(decoded.output.size()) +
                                 " bytes, the record says " + std::to_string(part.originalSize));
    }
    // These views point into decoded.output, which lives only until the end of this iteration, so
    // summarisePage has to copy whatever it keeps.
    std::vector<std::string_view> documents;
    try {
      documents = unpackPayload(decoded.output);
    } catch (const std::runtime_error& error) {
      summary.problems.push_back(where + ": " + error.what());
      continue;
    }
    for (std::string_view document : documents) {
      auto page = summarisePage(document, part.partNumber, summary.problems);
      if (!page) continue;
      // Only pages that gave a summary are counted. The counts are read before the page is moved
      // into the list.
      summary.totals.conversations += page->counts.conversations;
      summary.totals.messages += page->counts.messages;
      summary.totals.calls += page->counts.calls;
      summary.totals.contacts += page->counts.contacts;
      summary.totals.imageAssets += page->counts.imageAssets;
      summary.pages.push_back(std::move(*page));
    }
  }
  summary.computedPayloadSha256 = crypto::to_hex(payloadHash.finish());
  summary.payloadSha256Matches = summary.computedPayloadSha256 == summary.payloadSha256;
  if (!summary.payloadSha256Matches) summary.problems.push_back("payload_sha256 does not match the part files");
  // Needs the complete page list as well as the part and record counts, and fills in the bundle's
  // user and sync time.
  checkPageSet(summary);
  return summary;
}

ordered_json toJson(const BundleSummary& summary) {
  // Shared by the pages and the totals, so both have the same keys in the same order.
  auto countsJson = [](const CollectionCounts& counts) {
    return ordered_json{{"conversations", counts.conversations},
                        {"messages", counts.messages},
                        {"calls", counts.calls},
                        {"contacts", counts.contacts},
                        {"image_assets", counts.imageAssets}};
  };
  ordered_json pages = ordered_json::array();
  for (const PageSummary& page : summary.pages) {
    ordered_json entry = {{"part", page.partNumber},        {"page_index", page.pageIndex},
                          {"page_count", page.pageCount},   {"kind", page.kind},
                          {"bytes", page.bytes},            {"counts", countsJson(page.counts)}};
    // Gives the number of handles, not the handles themselves, and only on the header page, where
    // the member belongs.
    if (page.kind == "header") entry["self_handles"] = page.selfHandles;
    pages.push_back(std::move(entry));
  }
  // The JSON library turns a braced list into an object only if each entry is a pair starting with
  // a string; any other entry would make the whole result an array. ordered_json keeps the keys in
  // the order written.
  return {
      {"ok", summary.ok()},
      {"batch_id", summary.batchId},
      {"user_id", summary.userId},
      {"synced_at", summary.syncedAt},
      {"record_count", summary.recordCount},
      {"parts", summary.partCount},
      {"part_bytes", summary.partBytes},
      {"payload_bytes", summary.payloadBytes},
      {"page_total", summary.pages.size()},
      {"totals", countsJson(summary.totals)},
      {"payload_sha256", summary.payloadSha256},
      {"computed_payload_sha256", summary.computedPayloadSha256},
      {"payload_sha256_matches", summary.payloadSha256Matches},
      {"pages", pages},
      {"problems", summary.problems},
  };
}

}  // namespace pandrel::cli::bundle_reader
