/*
 * Builds the attachments path under a home folder and writes group photos into it, creating
 * missing folders on the way.
 */
#include "testing/attachments.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace pandrel::fixtures {

std::filesystem::path attachments_dir(const std::filesystem::path& home) {
  return home / "Library" / "Messages" / "Attachments";
}

std::filesystem::path write_group_photo(const std::filesystem::path& attachments, std::string_view level_one,
                                        std::string_view level_two, std::string_view entry,
                                        const std::vector<std::uint8_t>& bytes) {
  const std::filesystem::path folder =
      attachments / std::string(level_one) / std::string(level_two) / std::string(entry);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "GroupPhotoImage";
  // Truncating makes a second call with the same names replace the earlier photo.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers it too.
  if (!out) throw std::runtime_error("attachments fixture: cannot write " + file.string());
  return file;
}

}  // namespace pandrel::fixtures
