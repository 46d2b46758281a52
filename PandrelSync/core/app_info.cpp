/*
 * Turns a property list into an AppInfo, with libplist doing the parsing. main() finds the running
 * executable, fromFile() reads the list in its folder, and fromPropertyList() works on the bytes.
 * A missing file or unusable bytes give an AppInfo without values rather than an error, so callers
 * test the optionals.
 */
#include "core/app_info.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

namespace pandrel {
namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistOwner = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

std::optional<std::string> stringEntry(plist_t dictionary, const char* key) {
  // The node still belongs to the dictionary, so it is not freed here; the string copied out of it
  // below is.
  plist_t node = plist_dict_get_item(dictionary, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  std::free(value);  // libplist allocates with malloc
  return text;
}

}  // namespace

AppInfo AppInfo::fromPropertyList(std::string_view bytes) {
  AppInfo info;
  // 1u << 20 is 1,048,576 bytes: a list of exactly that size is still parsed, one byte more gives
  // an empty AppInfo. The bound also keeps the narrowing to 32 bits below lossless.
  if (bytes.empty() || bytes.size() > (1u << 20)) return info;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  // Takes the tree before its type is checked, so both returns below free it.
  const PlistOwner owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return info;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(root, &iterator);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, iterator, &key, &value);
    // A null key marks the end of the dictionary.
    if (key == nullptr) break;
    const std::string name(key);
    std::free(key);
    if (std::optional<std::string> text = stringEntry(root, name.c_str())) info.strings.emplace(name, std::move(*text));
  }
  std::free(iterator);
  info.bundleIdentifier = stringEntry(root, "CFBundleIdentifier");
  info.shortVersion = stringEntry(root, "CFBundleShortVersionString");
  info.buildVersion = stringEntry(root, "CFBundleVersion");
  info.bundleName = stringEntry(root, "CFBundleName");
  info.displayName = stringEntry(root, "CFBundleDisplayName");
  return info;
}

AppInfo AppInfo::fromFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return fromPropertyList(bytes);
}

std::optional<std::string> AppInfo::string(std::string_view key) const {
  // std::less<> lets find() take the string_view without building a std::string.
  const auto found = strings.find(key);
  if (found == strings.end()) return std::nullopt;
  return found->second;
}

const AppInfo& AppInfo::main() {
  static const AppInfo kInfo = [] {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return AppInfo{};
    return fromFile(executable.parent_path() / "Info.plist");
  }();
  return kInfo;
}

}  // namespace pandrel
