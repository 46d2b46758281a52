// The engine's records as JSON for the tool's output, with snake_case keys. Byte fields that are keys
// or tags (iv, auth tag) are lowercase hex; the avatar picture is reported by its size only.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/records.h"

namespace pandrel::cli {

nlohmann::ordered_json toJson(const pandrel::engine::LightweightMessageStats& stats);
nlohmann::ordered_json toJson(const pandrel::engine::OnboardingTunnelDeckMessage& message);
nlohmann::ordered_json toJson(const pandrel::engine::UploadSummary& summary);
nlohmann::ordered_json toJson(const pandrel::engine::PreparedSyncBootstrapBundlePart& part);
nlohmann::ordered_json toJson(const pandrel::engine::PreparedSyncBootstrapBundle& bundle);
nlohmann::ordered_json toJson(const pandrel::engine::SyncBootstrapBuildProgress& progress);

// A part record back from its JSON (the manifest `bundle` writes). Throws std::runtime_error naming
// the first field that is missing or malformed.
pandrel::engine::PreparedSyncBootstrapBundlePart partFromJson(const nlohmann::ordered_json& json);

}  // namespace pandrel::cli
