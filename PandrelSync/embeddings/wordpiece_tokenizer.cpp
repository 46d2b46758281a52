/*
 * Turns text into the fixed-length id lists a WordPiece model takes, and ids back into text. Text
 * is normalised, split into words at white space and punctuation, and each word is matched
 * greedily against the vocabulary. Word boundaries and matching both go by grapheme cluster, so a
 * user-visible character is never cut in two. The vocabulary is loaded once from UTF-8 lines, and
 * the encoding methods only read it. Single texts and pairs share the splitting and matching but
 * cut overlong input differently.
 */
#include "wordpiece_tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "emoji_words.h"

namespace pandrel::embeddings {
namespace {

// Break iterators are costly to create and not safe to share: each thread clones one of its own.
icu::BreakIterator& clusterIterator() {
  // If creation throws, the variable stays uninitialised and the next call on this thread tries
  // again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || made == nullptr) throw std::runtime_error("ICU has no grapheme cluster iterator");
    return made;
  }();
  return *iterator;
}

// Calls `visit(start, end)` for each extended grapheme cluster of `text`, in order.
template <typename Visit>
void forEachCluster(const icu::UnicodeString& text, Visit visit) {
  // The iterator is shared by the whole thread and refers to `text` while it runs, so `visit` must
  // not start another forEachCluster or change `text`.
  icu::BreakIterator& clusters = clusterIterator();
  clusters.setText(text);
  // Offsets count UTF-16 units and each range excludes its end. Empty text has no second boundary,
  // so `visit` is not called.
  std::int32_t start = clusters.first();
  for (std::int32_t end = clusters.next(); end != icu::BreakIterator::DONE; start = end, end = clusters.next()) {
    visit(start, end);
  }
}

// Tab to carriage return and U+0085 are control characters by category, so the separator mask
// alone would miss them.
bool isTrimmed(UChar32 c) {
  const std::uint32_t mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0 || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  // Ill-formed sequences become U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// The order of the steps matters: emoji are looked up while their clusters are whole, since
// variation selectors are marks and would be dropped later, and decomposition comes before the
// marks are removed.
icu::UnicodeString normalizeUnicode(std::string_view input) {
  const icu::UnicodeString text = fromUtf8(input);

  // 1. Emoji clusters become " word ".
  icu::UnicodeString substituted;
  forEachCluster(text, [&](std::int32_t start, std::int32_t end) {
    const std::u16string_view cluster(text.getBuffer() + start, static_cast<std::size_t>(end - start));
    if (auto word = emojiWordFor(cluster)) {
      // The spaces make the substitute a word of its own even when the emoji touches letters;
      // surplus spaces vanish when words are split.
      substituted.append(u' ');
      substituted.append(fromUtf8(*word));
      substituted.append(u' ');
    } else {
      substituted.append(text, start, end - start);
    }
  });

  // 2. Canonical decomposition.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU has no NFD normaliser");
  // Decomposition separates a letter from its accents: "É" becomes E and U+0301, the loop below
  // drops the mark, and "e" remains.
  const icu::UnicodeString decomposed = nfd->normalize(substituted, status);
  if (U_FAILURE(status)) throw std::runtime_error("NFD normalisation failed");

  // 3. and 4. Marks dropped; every other code point lower-cased on its own, so no context applies
  // (a capital sigma always becomes U+03C3).
  icu::UnicodeString lowered;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    // Advances by one or two units, so a surrogate pair is read as one code point.
    i += U16_LENGTH(c);
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) continue;
    if (c < 0x80) {
      lowered.append(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else {
      icu::UnicodeString one(c);
      lowered.append(one.toLower(icu::Locale::getRoot()));
    }
  }

  // 5. Outer white space and line breaks trimmed.
  std::int32_t begin = 0;
  std::int32_t end = lowered.length();
  while (begin < end && isTrimmed(lowered.char32At(begin))) begin += U16_LENGTH(lowered.char32At(begin));
  while (end > begin) {
    // Steps back a whole code point, so a trailing surrogate pair is tested as one character.
    const std::int32_t last = lowered.moveIndex32(end, -1);
    if (!isTrimmed(lowered.char32At(last))) break;
    end = last;
  }
  // Text made only of white space leaves begin equal to end and gives an empty string.
  return icu::UnicodeString(lowered, begin, end - begin);
}

// A word of the pre-tokenised text: its UTF-8 bytes and the byte offset where each of its grapheme
// clusters ends.
struct Word {
  std::string text;
  // Ascending, with the last entry equal to text.size(). For "añb" with a precomposed ñ the byte
  // offsets are 1, 3 and 4.
  std::vector<std::size_t> clusterEnds;
};

// A cluster is classed by its first code point alone. White space ends a word and is dropped,
// while punctuation or a symbol ends the word and stands as its own: "hello world!" gives hello,
// world and !, and "a+b" gives three words.
std::vector<Word> splitWords(const icu::UnicodeString& text) {
  std::vector<Word> words;
  Word current;
  auto flush = [&] {
    // Skipping empty words lets runs of white space and neighbouring punctuation flush freely.
    if (!current.text.empty()) words.push_back(std::move(current));
    current = Word{};
  };
  forEachCluster(text, [&](std::int32_t start, std::int32_t end) {
    const UChar32 first = text.char32At(start);
    const icu::UnicodeString cluster(text, start, end - start);
    if (u_hasBinaryProperty(first, UCHAR_WHITE_SPACE)) {
      flush();
    } else if ((U_GET_GC_MASK(first) & (U_GC_P_MASK | U_GC_S_MASK)) != 0) {
      flush();
      cluster.toUTF8String(current.text);
      current.clusterEnds.push_back(current.text.size());
      // Closes the one-cluster word at once, so that "!!" becomes two words.
      flush();
    } else {
      cluster.toUTF8String(current.text);
      current.clusterEnds.push_back(current.text.size());
    }
  });
  // The last word has no separator after it to flush it.
  flush();
  return words;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // Streams do not promise to set errno, so a zero is replaced by a plausible code to keep the
  // message meaningful.
  if (!file) throw VocabularyReadError(path, std::strerror(errno != 0 ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw VocabularyReadError(path, std::strerror(errno != 0 ? errno : EIO));
  return bytes;
}

bool isUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves `i` past the sequence and gives a negative value for an ill-formed one. Empty
    // input counts as valid.
    if (c < 0) return false;
  }
  return true;
}

// Length in bytes of a line separator starting at `at`, or 0.
std::size_t separatorAt(std::string_view bytes, std::size_t at) {
  // The one-byte separators are 0x0A to 0x0D; the longer forms are U+0085 (C2 85) and U+2028 and
  // U+2029 (E2 80 A8 and A9). CR LF matches as two separators with an empty line between them.
  const auto b = static_cast<unsigned char>(bytes[at]);
  if (b >= 0x0A && b <= 0x0D) return 1;
  if (b == 0xC2 && at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) == 0x85) return 2;
  if (b == 0xE2 && at + 2 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(bytes[at + 2]);
    if (c == 0xA8 || c == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

VocabularyReadError::VocabularyReadError(const std::filesystem::path& path, const std::string& reason)
    : std::runtime_error("cannot read the vocabulary " + path.string() + ": " + reason), path_(path) {}

WordPieceTokenizer::WordPieceTokenizer(const std::filesystem::path& vocabURL, std::int64_t maxLength)
    : WordPieceTokenizer(fromVocabularyBytes(readFile(vocabURL), maxLength, vocabURL)) {}

// A token's id is its position among the non-empty lines. Blank lines use up no id, so "[PAD]", a
// blank line and "hello" give hello the id 1.
WordPieceTokenizer WordPieceTokenizer::fromVocabularyBytes(std::string_view bytes, std::int64_t maxLength,
                                                           const std::filesystem::path& source) {
  // Checked first because the scan below moves byte by byte: in valid UTF-8, C2 and E2 occur only
  // as lead bytes, so a separator cannot be matched inside another character.
  if (!isUtf8(bytes)) throw VocabularyReadError(source, "not UTF-8 text");
  WordPieceTokenizer tokenizer;
  tokenizer.maxLength_ = maxLength;
  std::int64_t nextId = 0;
  std::size_t lineStart = 0;
  auto takeLine = [&](std::size_t lineEnd) {
    if (lineEnd == lineStart) return;
    std::string token(bytes.substr(lineStart, lineEnd - lineStart));
    // This length later bounds the candidates piecesOfWord tries, so it must cover each entry.
    tokenizer.longestEntryBytes_ = std::max(tokenizer.longestEntryBytes_, token.size());
    // Stored by id before the text is moved away. When a text repeats, both ids decode to it,
    // though lookups return the later one.
    tokenizer.idToToken_.emplace(nextId, token);
    tokenizer.vocab_.insert_or_assign(std::move(token), nextId);  // a repeated text keeps the later id
    ++nextId;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t separator = separatorAt(bytes, i)) {
      takeLine(i);
      i += separator;
      lineStart = i;
    } else {
      ++i;
    }
  }
  // Takes a last line that has no line break; after a final break it adds nothing.
  takeLine(bytes.size());
  // A vocabulary lacking one of these tokens still loads, with the fixed fallback as its id.
  tokenizer.unknownTokenId_ = tokenizer.idOr("[UNK]", 100);
  tokenizer.clsTokenId_ = tokenizer.idOr("[CLS]", 101);
  tokenizer.sepTokenId_ = tokenizer.idOr("[SEP]", 102);
  tokenizer.padTokenId_ = tokenizer.idOr("[PAD]", 0);
  return tokenizer;
}

std::int64_t WordPieceTokenizer::idOr(std::string_view token, std::int64_t fallback) const {
  const auto found = vocab_.find(std::string(token));
  return found == vocab_.end() ? fallback : found->second;
}

std::string WordPieceTokenizer::normalize(std::string_view text) { return toUtf8(normalizeUnicode(text)); }

// Expects text that has been through normalize; it only splits, and neither lower-cases nor strips
// accents.
std::vector<std::string> WordPieceTokenizer::preTokenize(std::string_view normalizedText) {
  std::vector<std::string> out;
  for (Word& word : splitWords(fromUtf8(normalizedText))) out.push_back(std::move(word.text));
  return out;
}

namespace {

// Greedy longest match over the word's clusters. A lookup text longer than the longest vocabulary
// entry cannot match, so each step only tries candidates up to that length: long words cost time
// in proportion to their length, not its square.
std::vector<std::int64_t> piecesOfWord(const Word& word, const std::unordered_map<std::string, std::int64_t>& vocab,
                                       std::size_t longestEntry, std::int64_t unknown) {
  std::vector<std::int64_t> ids;
  if (word.text.empty()) return ids;
  // A whole-word entry wins without any piecewise search.
  if (auto whole = vocab.find(word.text); whole != vocab.end()) return {whole->second};
  const std::vector<std::size_t>& ends = word.clusterEnds;
  std::string lookup;
  std::size_t start = 0;  // index of the first cluster not yet covered
  while (start < ends.size()) {
    const std::size_t from = start == 0 ? 0 : ends[start - 1];
    // Pieces after the first are looked up with "##" in front, and those two bytes count against
    // the longest entry.
    const std::size_t prefix = start == 0 ? 0 : 2;
    // The first cluster end whose candidate would be too long to match.
    const std::size_t limit = longestEntry < prefix ? from : from + (longestEntry - prefix);
    // `last` is one past the final cluster to try. With a longest entry of 5 bytes and
    // "helloworld" matched up to byte 5, limit is 5 + (5 - 2) = 8, last is 8, and the first
    // candidate is "##wor", exactly 5 bytes. When the prefix alone is too long, last equals start
    // and nothing is tried.
    std::size_t last = static_cast<std::size_t>(std::upper_bound(ends.begin() + static_cast<std::ptrdiff_t>(start), ends.end(), limit) -
                                                ends.begin());
    bool matched = false;
    // Runs from the longest candidate down, dropping one cluster each time, so the first hit is
    // the longest.
    for (; last > start; --last) {
      lookup.assign(start == 0 ? "" : "##");
      lookup.append(word.text, from, ends[last - 1] - from);
      if (auto found = vocab.find(lookup); found != vocab.end()) {
        ids.push_back(found->second);
        start = last;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // An unmatched cluster costs one unknown id and matching goes on after it, so the rest of
      // the word is not lost. If only "a" and "##c" are known, "abc" gives a, unknown, ##c.
      ids.push_back(unknown);
      ++start;
    }
  }
  if (ids.empty()) ids.push_back(unknown);
  return ids;
}

}  // namespace

// Treats the argument as one word exactly as given, with no normalising and no splitting at spaces
// or punctuation.
std::vector<std::int64_t> WordPieceTokenizer::wordPieces(std::string_view word) const {
  Word split;
  const icu::UnicodeString text = fromUtf8(word);
  forEachCluster(text, [&](std::int32_t start, std::int32_t end) {
    icu::UnicodeString(text, start, end - start).toUTF8String(split.text);
    split.clusterEnds.push_back(split.text.size());
  });
  return piecesOfWord(split, vocab_, longestEntryBytes_, unknownTokenId_);
}

EncodedText WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids{clsTokenId_};
  for (const Word& word : splitWords(normalizeUnicode(text))) {
    const std::vector<std::int64_t> pieces = piecesOfWord(word, vocab_, longestEntryBytes_, unknownTokenId_);
    // A word goes in whole or not at all, and the first that does not fit ends the text. With
    // maxLength_ 8 there are at most 6 ids before [SEP], so one place of padding remains.
    if (static_cast<std::int64_t>(ids.size() + pieces.size()) >= maxLength_ - 1) break;
    ids.insert(ids.end(), pieces.begin(), pieces.end());
  }
  ids.push_back(sepTokenId_);
  EncodedText out;
  // Set before padding is added, so ones cover the real tokens and the loop below appends the
  // zeros.
  out.attentionMask.assign(ids.size(), 1);
  while (static_cast<std::int64_t>(ids.size()) < maxLength_) {
    ids.push_back(padTokenId_);
    out.attentionMask.push_back(0);
  }
  out.inputIds.reserve(ids.size());
  for (const std::int64_t id : ids) out.inputIds.push_back(static_cast<std::int32_t>(id));
  return out;
}

// The WordPiece results of the text's words, concatenated, cut after `limit` pieces.
std::vector<std::int64_t> WordPieceTokenizer::piecesOfText(std::string_view text, std::size_t limit) const {
  std::vector<std::int64_t> out;
  for (const Word& word : splitWords(normalizeUnicode(text))) {
    // Stops matching further words once the limit is reached, though the whole text has already
    // been normalised and split.
    if (out.size() >= limit) break;
    const std::vector<std::int64_t> pieces = piecesOfWord(word, vocab_, longestEntryBytes_, unknownTokenId_);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  // Unlike encode, this may cut through the middle of a word's pieces.
  if (out.size() > limit) out.resize(limit);
  return out;
}

EncodedPair WordPieceTokenizer::encodePair(std::string_view first, std::string_view second) const {
  // A small maxLength_ would make the difference negative, and casting that to an unsigned size
  // would give a huge limit.
  const auto room = [](std::int64_t n) { return static_cast<std::size_t>(std::max<std::int64_t>(n, 0)); };
  // Three places go to the special tokens and one is kept for the second text. With maxLength_ 16
  // the first text gets at most 12 pieces; if it uses 5, the second may use 16 - 3 - 5 = 8.
  const std::vector<std::int64_t> a = piecesOfText(first, room(maxLength_ - 4));
  const std::vector<std::int64_t> b = piecesOfText(second, room(maxLength_ - 3 - static_cast<std::int64_t>(a.size())));
  EncodedPair out;
  // Appends to all three lists together, which keeps them the same length.
  auto put = [&](std::int64_t id, std::int32_t type) {
    out.inputIds.push_back(static_cast<std::int32_t>(id));
    out.attentionMask.push_back(1);
    out.tokenTypeIds.push_back(type);
  };
  put(clsTokenId_, 0);
  for (const std::int64_t id : a) put(id, 0);
  put(sepTokenId_, 0);
  for (const std::int64_t id : b) put(id, 1);
  put(sepTokenId_, 1);
  while (static_cast<std::int64_t>(out.inputIds.size()) < maxLength_) {
    out.inputIds.push_back(static_cast<std::int32_t>(padTokenId_));
    out.attentionMask.push_back(0);
    // Padding carries type 0, so the mask is what sets it apart from the first text.
    out.tokenTypeIds.push_back(0);
  }
  return out;
}

// Ids without an entry and the [CLS], [SEP] and [PAD] markers are skipped, while [UNK] stays
// visible as text. Pieces "hel", "##lo", "world" give "hello world"; lost accents and original
// spacing do not come back.
std::string WordPieceTokenizer::decode(const std::vector<std::int64_t>& ids) const {
  std::string out;
  for (const std::int64_t id : ids) {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) continue;
    const std::string& token = found->second;
    if (token == "[CLS]" || token == "[SEP]" || token == "[PAD]") continue;
    if (token.starts_with("##")) {
      out.append(token, 2);
    } else {
      if (!out.empty()) out += ' ';
      out += token;
    }
  }
  return out;
}

}  // namespace pandrel::embeddings
