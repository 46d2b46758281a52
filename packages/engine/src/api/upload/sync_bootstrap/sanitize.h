// Record sanitising: removes every image asset too large to travel as one record, and every reference
// to a removed asset, so no record names a picture the bundle does not carry.
#pragma once

#include <cstdint>

#include "api/models.h"
#include "result.h"

namespace engine::api::upload::sync_bootstrap {

// An asset whose record {"data_b64":...,"hash":...,"kind":"image"} is longer than this is removed.
inline constexpr std::uint64_t kMaxImageAssetRecordBytes = 256000;

// Consumes the records and returns them sanitised; when nothing is removed they come back unchanged.
Result<models::UploadRecords> sanitize_records(models::UploadRecords records);

}  // namespace engine::api::upload::sync_bootstrap
