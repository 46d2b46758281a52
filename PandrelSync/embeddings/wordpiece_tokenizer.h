// WordPieceTokenizer: turns free text into the fixed-length token sequences a BERT-style
// sentence-embedding model takes, and token ids back into text.
//
// Text is normalised (emoji become English words, then NFD, combining marks removed, full
// lower-casing one code point at a time, outer white space trimmed), split into words at white
// space and at every punctuation or symbol cluster, and each word is broken into vocabulary
// pieces by greedy longest match ("##" marks a piece that continues a word). Texts arrive as
// UTF-8; invalid sequences read as U+FFFD.
//
// A tokenizer is immutable after construction and may be used from any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pandrel::embeddings {

// The vocabulary file could not be read: missing, unreadable, or not UTF-8 text.
class VocabularyReadError : public std::runtime_error {
 public:
  VocabularyReadError(const std::filesystem::path& path, const std::string& reason);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EncodedText {
  std::vector<std::int32_t> inputIds;
  std::vector<std::int32_t> attentionMask;
};

struct EncodedPair {
  std::vector<std::int32_t> inputIds;
  std::vector<std::int32_t> attentionMask;
  std::vector<std::int32_t> tokenTypeIds;
};

class WordPieceTokenizer {
 public:
  // Reads the vocabulary at `vocabURL`: UTF-8, one token per line (lines end at U+000A..U+000D,
  // U+0085, U+2028 or U+2029), empty lines skipped and taking no id, every other line verbatim
  // with the next id from 0. Throws VocabularyReadError.
  WordPieceTokenizer(const std::filesystem::path& vocabURL, std::int64_t maxLength);

  // The same from the vocabulary file's bytes; `source` names them in a VocabularyReadError.
  static WordPieceTokenizer fromVocabularyBytes(std::string_view bytes, std::int64_t maxLength,
                                                const std::filesystem::path& source = "vocabulary");

  // [CLS], the pieces of whole words while fewer than maxLength - 1 tokens result, [SEP], then
  // padding to maxLength (mask 1 for every real token, 0 for padding).
  EncodedText encode(std::string_view text) const;

  // [CLS] A [SEP] B [SEP] and padding, exactly maxLength long: A holds the first maxLength - 4
  // pieces of the first text, B as many of the second as then fit. maxLength must be at least 4.
  EncodedPair encodePair(std::string_view first, std::string_view second) const;

  // The tokens' text: ids without an entry and [CLS], [SEP], [PAD] skipped; "##" pieces joined to
  // the previous token, others after one space.
  std::string decode(const std::vector<std::int64_t>& ids) const;

  // The normalised text and its words, as encode sees them (UTF-8).
  static std::string normalize(std::string_view text);
  static std::vector<std::string> preTokenize(std::string_view normalizedText);
  // The vocabulary ids of one word.
  std::vector<std::int64_t> wordPieces(std::string_view word) const;

  std::int64_t maxLength() const { return maxLength_; }
  std::int64_t unknownTokenId() const { return unknownTokenId_; }
  std::int64_t clsTokenId() const { return clsTokenId_; }
  std::int64_t sepTokenId() const { return sepTokenId_; }
  std::int64_t padTokenId() const { return padTokenId_; }
  const std::unordered_map<std::string, std::int64_t>& vocab() const { return vocab_; }
  const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

 private:
  WordPieceTokenizer() = default;
  std::int64_t idOr(std::string_view token, std::int64_t fallback) const;
  std::vector<std::int64_t> piecesOfText(std::string_view text, std::size_t limit) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
  std::size_t longestEntryBytes_ = 0;  // no lookup text longer than this can match
  std::int64_t maxLength_ = 0;
  std::int64_t unknownTokenId_ = 100;
  std::int64_t clsTokenId_ = 101;
  std::int64_t sepTokenId_ = 102;
  std::int64_t padTokenId_ = 0;
};

}  // namespace pandrel::embeddings
