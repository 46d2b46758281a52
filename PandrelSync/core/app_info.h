// The program's own identity, read from the property list the build writes beside each executable
// ("Info.plist": identifier, names, version and build). One reader, so every report names the program the
// same way. A program built without one (a test binary) has none of the values.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel {

struct AppInfo {
  std::optional<std::string> bundleIdentifier;  // "CFBundleIdentifier"
  std::optional<std::string> shortVersion;      // "CFBundleShortVersionString", e.g. "0.1.0"
  std::optional<std::string> buildVersion;      // "CFBundleVersion"
  std::optional<std::string> bundleName;        // "CFBundleName"
  std::optional<std::string> displayName;       // "CFBundleDisplayName", the name shown to the user
  // Every top-level entry whose value is a string, by key (the three above among them). Entries of
  // other kinds (numbers, dates, arrays) are not here.
  std::map<std::string, std::string, std::less<>> strings;

  // The string value of a top-level entry; none when absent or not a string.
  std::optional<std::string> string(std::string_view key) const;

  // The running executable's list, read once on first use (safe from any thread).
  static const AppInfo& main();

  // A property list's text or binary bytes; entries that are missing or not strings stay none, and
  // unreadable bytes give an empty AppInfo.
  static AppInfo fromPropertyList(std::string_view bytes);
  static AppInfo fromFile(const std::filesystem::path& path);
};

}  // namespace pandrel
