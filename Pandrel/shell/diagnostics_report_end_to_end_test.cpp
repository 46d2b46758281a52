// The diagnostics report of a real process: a fixture home (the Messages database with its
// write-ahead log), the ids in a private Secret Service and the log lines of a failed sync run
// (diagnostics_report_child). The report matches its golden with times, trace ids and versions
// masked, and holds no private value and no pairing secret. PANDREL_UPDATE_GOLDEN=1 rewrites it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/secret_service/secret_service_session.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;

void lay(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

std::string masked(std::string text) {
  const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"), "<time>"},
      {std::regex(R"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})"), "<trace-id>"},
      {std::regex(R"((elapsed_ms=|duration_ms: )\d+)"), "$1<ms>"},
      {std::regex(R"(mask\.hash: '[^']*')"), "mask.hash: '<hash>'"},
      {std::regex(R"((app_version|app_build|macos): .*)"), "$1: <version>"},
  };
  for (const auto& [pattern, replacement] : rules) text = std::regex_replace(text, pattern, replacement);
  return text;
}

TEST(DiagnosticsReportEndToEnd, AFailedSyncsReportFromARealProcess) {
  testing::SecretServiceSession session(PANDREL_SECRET_SERVICE_SCRIPT);
  lay(session.home() / "Library/Messages/chat.db", 4096);
  lay(session.home() / "Library/Messages/chat.db-wal", 32992);
  lay(session.home() / "Library/Application Support/AddressBook/AddressBook-v22.abcddb", 100);

  const auto saved = session.run({PANDREL_DIAGNOSTICS_CHILD, "save-ids", "8F14E45F-CEEA-467A-9B36-54E2C2F1A0D3",
                                  "user_01HZX4N6"});
  ASSERT_EQ(saved.exitCode, 0) << saved.output;
  const auto result = session.run({PANDREL_DIAGNOSTICS_CHILD, "report"}, {"PANDREL_LOG=info"});
  ASSERT_EQ(result.exitCode, 0) << result.output;

  const std::size_t end = result.output.rfind("\n--\n");
  ASSERT_NE(end, std::string::npos) << result.output;
  const std::string report = result.output.substr(0, end);
  EXPECT_EQ(result.output.substr(end), "\n--\nlog_read_off_main=true\n");

  const std::string actual = masked(report);
  const fs::path golden = fs::path(PANDREL_SHELL_TESTDATA) / "diagnostics_report_end_to_end.txt";
  if (std::getenv("PANDREL_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << actual;
  std::ifstream file(golden, std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());

  for (const char* secret : {"PAIRSECRET", "tok-7f3a", "K7Q2", "/home/private", "storage refused"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
  // The ids and the database figures are the real ones.
  EXPECT_NE(report.find("  device_id: 8F14E45F-CEEA-467A-9B36-54E2C2F1A0D3\n  account_id: user_01HZX4N6\n"),
            std::string::npos);
  EXPECT_NE(report.find("  size_bytes: 4096 (4 KB)\n  wal_size_bytes: 32992 (33 KB)\n"), std::string::npos);
}

}  // namespace
}  // namespace pandrel::shell
