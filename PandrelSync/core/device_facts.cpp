/*
 * Gathers machine facts from small system files and two system calls, and turns what cannot be
 * read into none or a fallback. For the version, the overload without parameters collects the raw
 * texts and the other one chooses: the VERSION_ID value is tried first, then the kernel release,
 * then "0.0.0". Both texts go through the same number parser, so the result has three numbers
 * whatever its source.
 */
#include "core/device_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pandrel::device {
namespace {

// None only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Up to three leading decimal numbers separated by ".", missing ones 0; none when the text does not
// start with a digit.
std::optional<std::string> threeNumbers(std::string_view text) {
  std::array<unsigned long long, 3> parts{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
      if (i == 0) return std::nullopt;
      break;
    }
    // Numbers are rebuilt from their value, so leading zeros go: "22.04" gives 22 and 4, hence
    // "22.4.0".
    unsigned long long value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      value = value * 10 + static_cast<unsigned long long>(text[at] - '0');
      // Checked after each digit, so the value cannot overflow. A number over the limit in any of
      // the three places rejects the whole text.
      if (value > 1'000'000'000ULL) return std::nullopt;
      ++at;
    }
    parts[i] = value;
    if (at >= text.size() || text[at] != '.') break;
    ++at;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// VERSION_ID's value, without the optional quotes.
std::optional<std::string> versionId(const std::string& osRelease) {
  std::istringstream lines(osRelease);
  for (std::string line; std::getline(lines, line);) {
    // The first matching line decides; 11 is the length of the prefix.
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string value = line.substr(11);
    // The size check keeps a lone quote from being taken as its own pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

std::string trimmed(std::string text) {
  // Cut at the NUL before trimming, since NUL is not among the blanks and would shield those in
  // front of it.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string operatingSystemVersion(const std::optional<std::string>& osRelease, std::string_view kernelRelease) {
  if (osRelease) {
    if (const auto id = versionId(*osRelease)) {
      // A value that does not start with a digit, such as "rolling", falls through to the kernel
      // release.
      if (auto version = threeNumbers(*id)) return *version;
    }
  }
  if (auto version = threeNumbers(kernelRelease)) return *version;
  return "0.0.0";
}

std::string operatingSystemVersion() {
  std::optional<std::string> osRelease = readFile("/etc/os-release");
  if (!osRelease) osRelease = readFile("/usr/lib/os-release");
  struct utsname names {};
  // A failed call gives an empty text, which the parser refuses.
  const std::string kernel = ::uname(&names) == 0 ? names.release : "";
  return operatingSystemVersion(osRelease, kernel);
}

std::optional<std::string> hardwareModel(const std::filesystem::path& root) {
  for (const char* source : {"sys/devices/virtual/dmi/id/product_name", "proc/device-tree/model"}) {
    if (auto text = readFile(root / source)) {
      std::string model = trimmed(std::move(*text));
      // A source that is present but blank counts as missing, so the next one is tried.
      if (!model.empty()) return model;
    }
  }
  return std::nullopt;
}

std::optional<std::string> hostName() {
  std::array<char, 256> name{};
  // The zeroed last byte is kept out of the call, so the name ends in a NUL even if it was cut
  // short.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name.data());
}

}  // namespace pandrel::device
