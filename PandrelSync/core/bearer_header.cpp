#include "core/bearer_header.h"

#include <string.h>

#include <string>
#include <utility>

namespace pandrel::core {

void removeHeaderWiped(connect::HTTPHeaders& headers, std::string_view headerName) {
  const std::string wanted = connect::lowerCaseHeaderName(headerName);
  for (auto field = headers.begin(); field != headers.end();) {
    if (connect::lowerCaseHeaderName(field->first) != wanted) {
      ++field;
      continue;
    }
    for (std::string& value : field->second) ::explicit_bzero(value.data(), value.size());
    field = headers.erase(field);
  }
}

void setBearerToken(connect::HTTPHeaders& headers, std::string_view headerName, const crypto::SecretBytes& token) {
  removeHeaderWiped(headers, headerName);
  std::string value;
  value.reserve(7 + token.size());  // one allocation: no regrowth leaves a copy behind
  value += "Bearer ";
  value += token.view();
  // Moved in, not copied: an initializer list would copy the value and leave its own copy unwiped.
  headers[std::string(headerName)].push_back(std::move(value));
}

}  // namespace pandrel::core
