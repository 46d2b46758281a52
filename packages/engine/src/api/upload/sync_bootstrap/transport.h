// What travels between the page writer and the part writer of the bundle build.
#pragma once

#include <string>

namespace engine::api::upload::sync_bootstrap::transport {

// The bytes of one complete page document (compact UTF-8 JSON starting with "{"). A std::string so
// that the page writer's document moves in without a copy.
struct SerializedBootstrapPage {
  std::string bytes;
};

}  // namespace engine::api::upload::sync_bootstrap::transport
