#pragma once

// gzip (RFC 1952) bodies for the Connect protocol, over zlib.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::connect {

std::string gzipCompress(std::string_view data);

// Why gzipDecompress gave nothing.
enum class GzipFailure {
  corrupt,   // not valid gzip, or truncated
  tooLarge,  // would inflate to more than maxBytes
};

// Inflates a gzip body (several concatenated members are read one after another). nullopt when
// the data is not valid gzip, is truncated, or would inflate to more than `maxBytes` (a guard
// against tiny bodies that inflate to gigabytes: inflating stops at the limit); `failure`, when
// given, then says which.
std::optional<std::string> gzipDecompress(std::string_view data, std::size_t maxBytes,
                                          GzipFailure* failure = nullptr);

}  // namespace pandrel::connect
