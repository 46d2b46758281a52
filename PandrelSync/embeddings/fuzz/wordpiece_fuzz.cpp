// libFuzzer target: a vocabulary from the input's first part, then the rest encoded, paired and
// decoded. Nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "embeddings/wordpiece_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The vocabulary ends at the first NUL byte; the text follows it.
  const std::size_t split = input.find('\0');
  const std::string_view vocabulary = input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  try {
    const auto tokenizer = pandrel::embeddings::WordPieceTokenizer::fromVocabularyBytes(vocabulary, 32);
    const auto encoded = tokenizer.encode(text);
    if (encoded.inputIds.size() != 32 || encoded.attentionMask.size() != 32) __builtin_trap();
    const auto pair = tokenizer.encodePair(text, vocabulary);
    if (pair.inputIds.size() != 32) __builtin_trap();
    std::vector<std::int64_t> ids(encoded.inputIds.begin(), encoded.inputIds.end());
    (void)tokenizer.decode(ids);
  } catch (const pandrel::embeddings::VocabularyReadError&) {
  }
  return 0;
}
