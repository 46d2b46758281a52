/*
 * Runs the error and end-of-stream parsers, the base64 decoder and the status mapping on literal
 * inputs, with no server involved. Most checks are tables walked by a loop, with the failing case
 * named in the output. Together they pin which texts are refused as a whole and which only lose a
 * bad member.
 */
#include "core/connect/connect_error.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace pandrel::connect {
namespace {

using rpc::Code;

TEST(ConnectError, HTTPStatusesMapToCodes) {
  const std::pair<int, Code> cases[] = {
      {400, Code::internal},        {401, Code::unauthenticated}, {403, Code::permissionDenied},
      {404, Code::unimplemented},   {429, Code::unavailable},     {502, Code::unavailable},
      {503, Code::unavailable},     {504, Code::unavailable},     {500, Code::unknown},
      {409, Code::unknown},         {426, Code::unknown},
  };
  for (const auto& [status, code] : cases) EXPECT_EQ(codeForHTTPStatus(status), code) << status;
}

// An object whose member "extra" holds `depth` nested arrays, then the code.
std::string nestedDocument(int depth) {
  // The outer object counts as the first level, so depth 3 gives {"extra":[[]],"code":"internal"}.
  // The depth must be at least 1, because a negative count would turn into a huge string length.
  return R"({"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + R"(,"code":"internal"})";
}

TEST(ConnectError, DocumentsOverTheSizeOrNestingBoundAreNoDocuments) {
  // The end-of-stream document holds the error document one level deeper.
  struct Case {
    const char* name;
    std::string text;
    bool read;
    bool readInEndStream;
  };
  // Wrapping in {"error":...} adds a level, so 64 is accepted alone but becomes 65 in the stream
  // form. For size, the fixed JSON around the letters takes 32 characters and the wrapper 10 more,
  // which fits in the 64 left free by the "within" case.
  const Case cases[] = {
      {"nested 63 deep", nestedDocument(63), true, true},
      {"nested 64 deep", nestedDocument(64), true, false},
      {"nested 65 deep", nestedDocument(65), false, false},
      {"nested 5000 deep", nestedDocument(5000), false, false},
      {"within the size bound", R"({"code":"internal","message":")" + std::string(kMaxErrorDocumentBytes - 64, 'm') + R"("})",
       true, true},
      {"over the size bound", R"({"code":"internal","message":")" + std::string(kMaxErrorDocumentBytes, 'm') + R"("})",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = parseErrorDocument(c.text);
    EXPECT_EQ(document.has_value(), c.read);
    if (document) {
      EXPECT_EQ(document->code, Code::internal);
    }
    const auto endStream = parseEndStreamDocument(R"({"error":)" + c.text + "}");
    EXPECT_EQ(endStream.has_value(), c.readInEndStream);
    if (endStream) {
      // The inner text is an object in each case, so a parsed stream document has its error set
      // and can be dereferenced.
      EXPECT_EQ(endStream->error->code, Code::internal);
    }
  }
}

TEST(ConnectError, MegabytesOfNestingAreRefusedAtOnce) {
  // No bracket is closed, so this is invalid JSON as well as far over the size bound. The time
  // limit is loose and only catches a reader that works through the megabytes before refusing.
  const std::string nested(8 * 1024 * 1024, '[');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parseErrorDocument(nested));
  EXPECT_FALSE(parseEndStreamDocument(R"({"error":)" + nested));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ConnectError, CodeNamesRoundTrip) {
  for (int i = 1; i <= 16; ++i) {
    const auto code = static_cast<Code>(i);
    EXPECT_EQ(rpc::codeFromName(rpc::codeName(code)), code);
  }
  EXPECT_EQ(rpc::codeName(Code::permissionDenied), "permission_denied");
  // "ok" is not accepted as the name of an error, and matching is case-sensitive.
  EXPECT_EQ(rpc::codeFromName("ok"), std::nullopt);
  EXPECT_EQ(rpc::codeFromName("PERMISSION_DENIED"), std::nullopt);
}

TEST(ConnectError, Base64AcceptsBothAlphabetsWithOrWithoutPadding) {
  // "-_8" is 62, 63, 60, which gives fb ff and two spare bits; "+/8=" is the same in the standard
  // alphabet. "a" fails on its length, while "a*bc" and "aGVs bG8" have an allowed length and fail
  // on a character.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CAo", std::string("\x08\x0a")},
      {"CAo=", std::string("\x08\x0a")},
      {"", std::string()},
      {"-_8", std::string("\xfb\xff", 2)},
      {"+/8=", std::string("\xfb\xff", 2)},
      {"aGVsbG8", std::string("hello")},
      {"a", std::nullopt},
      {"a*bc", std::nullopt},
      {"aGVs bG8", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decodeBase64(text), expected) << text;
}

TEST(ConnectError, ErrorDocumentsDecodeCodeMessageAndDetails) {
  common::v1::ErrorInfo info;
  info.set_reason(common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);
  info.set_detail("gone");
  // Two of the four details survive, in their original order: the third has characters outside the
  // alphabet and the fourth has no type. The extra "debug" member is ignored. "CAoSBGdvbmU"
  // decodes to 08 0a 12 04 "gone".
  const auto document = parseErrorDocument(R"({"code":"permission_denied","message":"device revoked","details":[
      {"type":"other.Thing","value":"AAEC"},
      {"type":"pandrel.common.v1.ErrorInfo","value":"CAoSBGdvbmU","debug":{"x":1}},
      {"type":"pandrel.common.v1.ErrorInfo","value":"not base64!"},
      {"value":"AAEC"}]})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->code, Code::permissionDenied);
  EXPECT_EQ(document->message, "device revoked");
  ASSERT_EQ(document->details.size(), 2U);
  EXPECT_EQ(document->details[0].type, "other.Thing");
  // The length is given because the first byte is zero and would end a plain C string.
  EXPECT_EQ(document->details[0].value, std::string("\x00\x01\x02", 3));

  rpc::ConnectError error;
  error.details = document->details;
  // The first detail has another type, so this also shows that it is passed over rather than
  // ending the search.
  const auto decoded = errorInfo(error);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, info);

  // An object with an unknown code is still a document, with empty fields; HTML or a JSON array is
  // none at all.
  const auto unknownCode = parseErrorDocument(R"({"code":"no_such_code"})");
  ASSERT_TRUE(unknownCode);
  EXPECT_EQ(unknownCode->code, std::nullopt);
  EXPECT_EQ(unknownCode->message, std::nullopt);
  EXPECT_EQ(parseErrorDocument("<html>bad gateway</html>"), std::nullopt);
  EXPECT_EQ(parseErrorDocument("[1,2]"), std::nullopt);
  EXPECT_EQ(errorInfo(rpc::ConnectError{}), std::nullopt);
}

TEST(ConnectError, EndStreamDocumentsCarryErrorAndMetadata) {
  const auto done = parseEndStreamDocument(R"({"metadata":{"X-Count":["1","2"],"single":"v"}})");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->error);
  // Sent as "X-Count" and found in lower case. The bare string "v" below becomes a list of one.
  EXPECT_EQ(done->metadata.at("x-count"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(done->metadata.at("single"), (std::vector<std::string>{"v"}));

  const auto failed = parseEndStreamDocument(R"({"error":{"code":"resource_exhausted","message":"slow down"}})");
  ASSERT_TRUE(failed && failed->error);
  EXPECT_EQ(failed->error->code, Code::resourceExhausted);
  EXPECT_EQ(failed->error->message, "slow down");
  EXPECT_EQ(parseEndStreamDocument("{"), std::nullopt);
}

}  // namespace
}  // namespace pandrel::connect
