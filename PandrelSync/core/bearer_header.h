// The bearer header of an authorised request: the one place where the access token leaves the
// wiped storage the token provider keeps it in and becomes text, as the header's own value.
#pragma once

#include <string_view>

#include "core/connect/http_client.h"
#include "crypto/secret_bytes.h"

namespace pandrel::core {

// Sets `headerName` to "Bearer <token>", removing every earlier field of that name whatever its
// case; the values removed are wiped. The header value is the only text copy the call makes (the
// header map wipes it in turn before freeing it, as it does every copy: runtime/rpc.h), and
// `token` stays the caller's.
void setBearerToken(connect::HTTPHeaders& headers, std::string_view headerName, const crypto::SecretBytes& token);

// Removes every field named `headerName`, whatever its case, wiping its values first: for header
// maps whose values may carry a credential.
void removeHeaderWiped(connect::HTTPHeaders& headers, std::string_view headerName);

}  // namespace pandrel::core
