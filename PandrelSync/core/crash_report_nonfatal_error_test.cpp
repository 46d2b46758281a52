/*
 * Checks what a record keeps of an error and what it replaces or leaves out. Tables of cases drive
 * three of the tests: one varies the error, one the caller's texts and identifiers, one the tag
 * map given to the static filter. The remaining test compares whole tag maps, so a tag too many
 * fails as surely as a missing one. The last check ties both halves together by passing a record's
 * own tags through the filter.
 */
#include "core/crash_report_nonfatal_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"

namespace pandrel::nonfatal_test {

// An error type of the program's own kind, in a named namespace (an anonymous namespace's types
// have "(anonymous namespace)" in their names, which is no valid name).
struct StagingError : std::runtime_error {
  // The message holds a path, with a space and slashes that no valid name may have. The tests
  // expect just the type's name and code 1 from this error.
  StagingError() : std::runtime_error("staging /home/jane/x failed") {}
};

namespace {

using Record = CrashReportNonFatalError;
// The same UUID in both letter cases: expected values are compared exactly, so a record that
// changed the case of an identifier would fail.
const std::string kUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kUpperUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

TEST(CrashReportNonFatalErrorTest, TypeDomainAndCode) {
  // Type, domain and code are judged apart. A domain with a space and a slash becomes "unnamed"
  // while its code 7 stays. A thrown vector has a template name, which is no valid name, and still
  // gets code 1, whereas an empty pointer gives 0.
  struct Case {
    const char* what;
    std::exception_ptr error;
    std::string type;
    std::string domain;
    std::int64_t code;
  } cases[] = {
      {"transport error",
       std::make_exception_ptr(connect::HTTPError(connect::HTTPError::Code::cannotConnectToHost,
                                                  "refused", "http://127.0.0.1:9/p/K7Q2MX")),
       "pandrel.connect.HTTPError", "NSURLErrorDomain", -1004},
      {"domain error", std::make_exception_ptr(core::DomainError("AccessTokenProvider", -1, "Keychain locked")),
       "pandrel.core.DomainError", "AccessTokenProvider", -1},
      {"domain that is no name", std::make_exception_ptr(core::DomainError("Access Token/Provider", 7, "")),
       "pandrel.core.DomainError", "unnamed", 7},
      {"POSIX error", std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category())),
       "std.system_error", "NSPOSIXErrorDomain", ECONNREFUSED},
      {"own error type", std::make_exception_ptr(StagingError()), "pandrel.nonfatal_test.StagingError",
       "pandrel.nonfatal_test.StagingError", 1},
      {"template type", std::make_exception_ptr(std::vector<int>{}), "unnamed", "unnamed", 1},
      {"no error", std::exception_ptr(), "unnamed", "unnamed", 0},
  };
  // Operation and reason are fixed valid names, so a mismatch here comes from the error alone.
  for (const auto& c : cases) {
    const Record record(c.error, "upload", "transport");
    EXPECT_EQ(record.type(), c.type) << c.what;
    EXPECT_EQ(record.domain(), c.domain) << c.what;
    EXPECT_EQ(record.code(), c.code) << c.what;
  }
  // From an error value: the same record as from the stored error.
  const connect::HTTPError timedOut(connect::HTTPError::Code::timedOut, "slow");
  // The defaulted == compares all the fields, the code and the absent identifiers included.
  EXPECT_EQ(Record(timedOut, "upload", "transport"),
            Record(std::make_exception_ptr(timedOut), "upload", "transport"));
  EXPECT_EQ(Record(timedOut, "upload", "transport").code(), -1001);
}

TEST(CrashReportNonFatalErrorTest, NamesAndIdentifiers) {
  // 110 letters plus a tail of 10 make 120, the longest valid name; the tail brings in a capital,
  // a digit and the three allowed signs.
  const std::string name120 = std::string(110, 'a') + "Z9_.-b.c-d";
  // Stops the test at once on a wrong length, since the cases below rely on 120 passing and on
  // 121, one "x" more, failing.
  ASSERT_EQ(name120.size(), 120u);
  // An overlong name is replaced, not cut. The identifiers fail by length: "run-42" has 6
  // characters, the empty text 0, a trailing space makes 37 and braces make 38, where exactly 36
  // are needed. The accented letter fails because its two UTF-8 bytes are not ASCII.
  struct Case {
    std::string operation;
    std::string reason;
    std::optional<std::string> importID;
    std::optional<std::string> runID;
    std::string expectedOperation;
    std::string expectedReason;
    std::optional<std::string> expectedImportID;
    std::optional<std::string> expectedRunID;
  } cases[] = {
      {name120, "ok", kUUID, kUpperUUID, name120, "ok", kUUID, kUpperUUID},
      {name120 + "x", std::string(121, 'r'), std::nullopt, std::nullopt, "unnamed", "unnamed",
       std::nullopt, std::nullopt},
      {"sync upload", "bad/part", "run-42", "", "unnamed", "unnamed", std::nullopt, std::nullopt},
      {"", "caf\xc3\xa9", kUUID + " ", "{" + kUUID + "}", "unnamed", "unnamed", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The optional strings convert to views into the case, which outlives the call; the record
    // copies what it keeps.
    const Record record(std::make_exception_ptr(StagingError()), c.operation, c.reason,
                        c.importID, c.runID);
    EXPECT_EQ(record.operation(), c.expectedOperation) << c.operation;
    EXPECT_EQ(record.reason(), c.expectedReason) << c.reason;
    EXPECT_EQ(record.importID(), c.expectedImportID) << c.importID.value_or("(none)");
    EXPECT_EQ(record.runID(), c.expectedRunID) << c.runID.value_or("(none)");
  }
}

TEST(CrashReportNonFatalErrorTest, Tags) {
  const auto error = std::make_exception_ptr(
      connect::HTTPError(connect::HTTPError::Code::timedOut, "slow", "https://x.example/p/K7Q2MX"));
  // The error's message, link, domain and code must not show up among the tags.
  EXPECT_EQ(Record(error, "sync.upload", "timed_out", kUUID, kUpperUUID).tags(),
            (Record::Tags{{"failure_operation", "sync.upload"},
                          {"failure_reason", "timed_out"},
                          {"error_type", "pandrel.connect.HTTPError"},
                          {"import_id", kUUID},
                          {"run_id", kUpperUUID}}));
  // A refused operation keeps its key with "unnamed", but the bad import ID "x" and the omitted
  // run ID leave no key at all.
  EXPECT_EQ(Record(error, "sync upload", "timed_out", "x").tags(),
            (Record::Tags{{"failure_operation", "unnamed"},
                          {"failure_reason", "timed_out"},
                          {"error_type", "pandrel.connect.HTTPError"}}));
}

TEST(CrashReportNonFatalErrorTest, RetainedTags) {
  // Both key and value count: "NSURLErrorDomain" is a valid name but its key is in neither list,
  // and "unnamed" is refused under import_id. A bad entry goes alone, as the last case shows by
  // keeping error_type.
  struct Case {
    const char* what;
    std::optional<Record::Tags> tags;
    Record::Tags retained;
  } cases[] = {
      {"missing map", std::nullopt, {}},
      {"valid names",
       Record::Tags{{"error_type", "pandrel.connect.HTTPError"}, {"failure_operation", "sync.upload"},
                    {"failure_reason", "timed_out"}},
       {{"error_type", "pandrel.connect.HTTPError"}, {"failure_operation", "sync.upload"},
        {"failure_reason", "timed_out"}}},
      {"slash, space, 121 characters, empty",
       Record::Tags{{"error_type", "a/b"}, {"failure_reason", "timed out"},
                    {"failure_operation", std::string(121, 'o')}},
       {}},
      {"empty name", Record::Tags{{"error_type", ""}}, {}},
      {"identifiers", Record::Tags{{"run_id", kUUID}, {"import_id", kUpperUUID}},
       {{"run_id", kUUID}, {"import_id", kUpperUUID}}},
      {"identifiers that are no UUIDs", Record::Tags{{"run_id", "run-42"}, {"import_id", "unnamed"}}, {}},
      {"domain, code and other keys",
       Record::Tags{{"domain", "NSURLErrorDomain"}, {"code", "-1004"}, {"user", "jane"},
                    {"error_type", "x"}},
       {{"error_type", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Record::retainedTags(c.tags), c.retained) << c.what;

  // A record's own tags survive whole.
  const Record record(std::make_exception_ptr(StagingError()), "stage", "disk_full", kUUID, kUUID);
  // Both identifiers are given, so all five tags go through the filter.
  EXPECT_EQ(Record::retainedTags(record.tags()), record.tags());
}

}  // namespace
}  // namespace pandrel::nonfatal_test
