// Builders of the Messages attachments tree ("Library/Messages/Attachments") with group photos: each
// photo is a "GroupPhotoImage" file in a folder three levels down, named after (or containing) the
// photo's attachment guid. The chat rows that name the photos come from messages_db.h
// (ChatOptions::properties = group_photo_properties(guid)).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace pandrel::fixtures {

// home/Library/Messages/Attachments
std::filesystem::path attachments_dir(const std::filesystem::path& home);

// Writes attachments/<level_one>/<level_two>/<entry>/GroupPhotoImage with `bytes`; returns the file.
std::filesystem::path write_group_photo(const std::filesystem::path& attachments, std::string_view level_one,
                                        std::string_view level_two, std::string_view entry,
                                        const std::vector<std::uint8_t>& bytes);

}  // namespace pandrel::fixtures
