// The bytes of resources/message-count.sql, compiled into the library at build time.
#pragma once

#include <string_view>

namespace pandrel::embeddings {

std::string_view messageCountResource();

}  // namespace pandrel::embeddings
