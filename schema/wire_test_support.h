#pragma once

// Helpers the schema tests share to write and show wire bytes.

#include <initializer_list>
#include <string>

namespace pandrel::schema::testing {

// The bytes given as numbers 0..255: bytes({0x08, 0x96, 0x01}).
inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Lower-case hex pairs separated by spaces ("08 96 01"), so a failed comparison shows the bytes.
inline std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace pandrel::schema::testing
