// Byte counts as people read them: the file style of the platform's byte-count formatter.
#pragma once

#include <cstdint>
#include <string>

namespace pandrel::core {

// Decimal units (1 KB = 1000 bytes): "Zero KB", "1 byte", "999 bytes", "4 KB", "1.1 MB", "1.23 TB",
// "9.22 EB"; KB without decimals, MB with one, larger units with two, each rounded half up with
// trailing zeros dropped, and a count that rounds up to 1000 of a unit shown in the next one. A
// negative count keeps its sign. Pure; safe from any thread.
std::string fileStyleByteCount(std::int64_t bytes);

}  // namespace pandrel::core
