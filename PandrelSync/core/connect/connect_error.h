#pragma once

// Reading Connect error documents: the JSON body of a failed unary call and the "error" member
// of a stream's end-of-stream frame:
//   {"code": "permission_denied", "message": "...",
//    "details": [{"type": "pandrel.common.v1.ErrorInfo", "value": "<base64 of the binary message>"}]}

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/v1/common.pandrel.h"
#include "runtime/rpc.h"

namespace pandrel::connect {

// The code the Connect protocol assigns to an HTTP status when the body carries no error
// document (400 internal, 401 unauthenticated, 403 permission denied, 404 unimplemented,
// 429/502/503/504 unavailable, anything else unknown).
rpc::Code codeForHTTPStatus(int status);

// An error document, parsed. `code` is empty when the document names no valid code.
struct ErrorDocument {
  std::optional<rpc::Code> code;
  std::optional<std::string> message;
  std::vector<rpc::ErrorDetail> details;
};

// The longest error or end-of-stream document read. A longer one, or one nesting deeper than the
// JSON reader's bound, is no document: the status alone then tells what happened.
inline constexpr std::size_t kMaxErrorDocumentBytes = 16 * 1024;

// Parses an error document from a JSON value (text). nullopt when the text is not a JSON object
// or is over the bounds above. Details whose value is not base64 are left out.
std::optional<ErrorDocument> parseErrorDocument(std::string_view json);

// The end-of-stream frame's document: {"error": {...}, "metadata": {"name": ["value", ...]}}.
struct EndStreamDocument {
  std::optional<ErrorDocument> error;
  rpc::Headers metadata;
};
std::optional<EndStreamDocument> parseEndStreamDocument(std::string_view json);

// Decodes base64 in the standard or the URL-safe alphabet, with or without "=" padding (Connect
// writes error detail values without padding). nullopt for any other character or a bad length.
std::optional<std::string> decodeBase64(std::string_view text);

// The first detail of type "pandrel.common.v1.ErrorInfo" that decodes, if any.
std::optional<common::v1::ErrorInfo> errorInfo(const rpc::ConnectError& error);

}  // namespace pandrel::connect
