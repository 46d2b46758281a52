// pandrel-cli end to end: the built tool run as a separate process with HOME pointing at a generated
// demo home, its JSON parsed and checked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/demo_home.h"
#include "testing/messages_db_test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pandrel::fixtures::TempDir;

// A key made up for these tests only.
const std::string kTestKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

struct ToolRun {
  int exitCode = -1;  // -1 when the process did not exit normally
  int signal = 0;
  std::string out;
  std::string err;

  json parsed() const {
    json value = json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << out << "\nstderr:\n" << err;
    return value;
  }
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the tool with `arguments` and the given environment changes (a null value removes a variable).
// With `interrupted`, the tool starts with SIGINT blocked and one SIGINT already sent: it is delivered
// the moment the tool unblocks it, as a Ctrl-C pressed right then would be.
ToolRun runTool(const std::vector<std::string>& arguments, const std::map<std::string, std::optional<std::string>>& env,
            const fs::path& scratch, bool interrupted = false) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText = {PANDREL_CLI_PATH};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  fs::path outPath = scratch / "stdout.txt", errPath = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask;
  sigemptyset(&mask);
  if (interrupted) sigaddset(&mask, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned == 0 && interrupted) kill(pid, SIGINT);
  ToolRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = readAll(outPath);
  run.err = readAll(errPath);
  return run;
}

class PandrelCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("pandrel-cli-test");
    pandrel::fixtures::write_demo_home(home());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path home() { return dir_->path() / "home"; }
  static fs::path scratch() { return dir_->path(); }

  static ToolRun cli(const std::vector<std::string>& arguments, const fs::path& homeDir = home(),
                     bool interrupted = false) {
    return runTool(arguments, {{"HOME", homeDir.string()}, {"PANDREL_DEMO_SYNC_KEY", std::nullopt}}, scratch(),
                   interrupted);
  }

  static TempDir* dir_;
};

TempDir* PandrelCli::dir_ = nullptr;

TEST_F(PandrelCli, CountsFindTheDemoDatabaseUnderHome) {
  ToolRun run = cli({"counts"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json counts = run.parsed();
  std::string chatDb = pandrel::fixtures::demo_chat_db_path(home()).string();
  EXPECT_EQ(counts["effective_chat_db_path"], chatDb);
  EXPECT_EQ(counts["chat_db_path"], chatDb);
  EXPECT_EQ(counts["chat_db_size_mib"], static_cast<double>(fs::file_size(chatDb)) / 1048576.0);
  EXPECT_GT(counts["total_conversations"].get<std::uint64_t>(), 3u);
  EXPECT_GT(counts["unique_contacts"].get<std::uint64_t>(), 3u);
  EXPECT_GT(counts["anonymous_metric_messages"].get<std::uint64_t>(), 100u);
}

TEST_F(PandrelCli, StatisticsArePlausible) {
  ToolRun run = cli({"stats", "--top-words", "7"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json stats = run.parsed();
  EXPECT_EQ(stats["success"], true);
  EXPECT_TRUE(stats["error_message"].is_null());
  std::uint64_t scanned = stats["scanned_messages"];
  std::uint64_t sent = stats["total_sent_messages"];
  EXPECT_GT(scanned, 50u);  // the user's own messages whose words were counted
  EXPECT_GT(sent, 50u);
  EXPECT_FALSE(stats["top_contact_handle"].is_null());
  EXPECT_GT(stats["unique_contact_count"].get<std::uint64_t>(), 0u);
  EXPECT_GE(stats["top_words"].size(), 1u);
  EXPECT_LE(stats["top_words"].size(), 7u);
  std::uint64_t perYear = 0;
  for (const json& year : stats["messages_per_year"]) {
    EXPECT_GE(year["year"].get<int>(), 2010);
    EXPECT_LE(year["year"].get<int>(), 2035);
    perYear += year["message_count"].get<std::uint64_t>();
  }
  EXPECT_GT(perYear, sent);  // every counted message, sent and received
  std::int64_t first = stats["first_message_at_ms"];
  EXPECT_GT(first, 1262304000000);  // after 2010
  EXPECT_LT(first, 2051222400000);  // before 2035
}

TEST_F(PandrelCli, DeckHonoursItsSize) {
  ToolRun run = cli({"deck", "--deck-count", "12", "--per-conversation", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json deck = run.parsed();
  ASSERT_GT(deck["count"].get<std::size_t>(), 0u);
  EXPECT_LE(deck["count"].get<std::size_t>(), 12u);
  EXPECT_EQ(deck["messages"].size(), deck["count"].get<std::size_t>());
  for (const json& message : deck["messages"]) {
    EXPECT_FALSE(message["id"].get<std::string>().empty());
    EXPECT_FALSE(message["text"].get<std::string>().empty());
    EXPECT_TRUE(message["is_outgoing"].is_boolean());
  }
}

TEST_F(PandrelCli, BundleOpensAgainWithItsKey) {
  fs::path out = scratch() / "bundle-round-trip";
  ToolRun built = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-round-trip",
                   "--out", out.string()});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_NE(built.err.find("progress phase=collecting"), std::string::npos) << built.err;
  json bundle = built.parsed();
  ASSERT_EQ(bundle["upload_summary"]["success"], true) << built.out;
  EXPECT_EQ(bundle["batch_id"], "batch-round-trip");
  ASSERT_GE(bundle["parts"].size(), 1u);
  EXPECT_TRUE(fs::exists(out / "bundle.json"));

  ToolRun opened = cli({"open-bundle", out.string(), "--sync-key-hex", kTestKeyHex});
  ASSERT_EQ(opened.exitCode, 0) << opened.err << opened.out;
  json summary = opened.parsed();
  EXPECT_EQ(summary["ok"], true);
  EXPECT_EQ(summary["payload_sha256_matches"], true);
  EXPECT_EQ(summary["payload_sha256"], bundle["payload_sha256"]);
  EXPECT_EQ(summary["user_id"], "user-1");
  EXPECT_EQ(summary["synced_at"], bundle["synced_at"]);
  EXPECT_EQ(summary["parts"], bundle["parts"].size());
  ASSERT_GE(summary["pages"].size(), 2u);
  EXPECT_EQ(summary["pages"][0]["kind"], "header");
  EXPECT_EQ(summary["pages"][0]["page_count"], summary["pages"].size());
  EXPECT_EQ(summary["totals"]["messages"], bundle["upload_summary"]["messages_sent"]);
  EXPECT_EQ(summary["totals"]["conversations"], bundle["upload_summary"]["conversations_sent"]);
  EXPECT_GT(summary["totals"]["messages"].get<std::uint64_t>(), 100u);
  EXPECT_GT(summary["totals"]["contacts"].get<std::uint64_t>(), 0u);

  // A wrong key opens nothing; a changed part file no longer matches its hashes.
  ToolRun wrongKey = cli({"open-bundle", out.string(), "--sync-key-hex", kOtherKeyHex});
  EXPECT_EQ(wrongKey.exitCode, 1);
  EXPECT_EQ(wrongKey.parsed()["ok"], false);
  EXPECT_NE(wrongKey.out.find("cannot be opened with the batch key"), std::string::npos) << wrongKey.out;

  fs::path part = bundle["parts"][0]["file_path"].get<std::string>();
  {
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    char byte = 0;
    file.read(&byte, 1);
    file.seekp(0);
    byte = static_cast<char>(byte ^ 0x01);
    file.write(&byte, 1);
  }
  ToolRun tampered = cli({"open-bundle", "--out", out.string(), "--sync-key-hex", kTestKeyHex});
  EXPECT_EQ(tampered.exitCode, 1);
  json tamperedSummary = tampered.parsed();
  EXPECT_EQ(tamperedSummary["payload_sha256_matches"], false);
  EXPECT_NE(tampered.out.find("SHA-256 of the file does not match"), std::string::npos) << tampered.out;
}

TEST_F(PandrelCli, ASharedStagingFolderOpenToOthersIsPassedOver) {
  // "$TMPDIR/Pandrel" left open to every account: the bundle goes to a fresh private folder instead,
  // and nothing of the user's lands in the shared one.
  fs::path tmp = scratch() / "tmp-open";
  fs::create_directories(tmp / "Pandrel");
  fs::permissions(tmp / "Pandrel", fs::perms::all);
  ToolRun built = runTool({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-shared"},
                          {{"HOME", home().string()}, {"TMPDIR", tmp.string()}, {"PANDREL_DEMO_SYNC_KEY", std::nullopt}},
                          scratch());
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_NE(built.err.find((tmp / "Pandrel").string() + " is open to other users; staging in " + (tmp / "Pandrel-").string()),
            std::string::npos)
      << built.err;
  EXPECT_TRUE(fs::is_empty(tmp / "Pandrel"));
  json bundle = built.parsed();
  ASSERT_GE(bundle["parts"].size(), 1u);
  fs::path folder = fs::path(bundle["parts"][0]["file_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder.filename(), "bundle-batch-shared");
  EXPECT_EQ(folder.parent_path().parent_path(), tmp);
  EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "bundle.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PandrelCli, CtrlCCancelsTheBundleBuild) {
  fs::path out = scratch() / "bundle-cancelled";
  ToolRun run = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-cancelled",
                     "--out", out.string()},
                    home(), /*interrupted=*/true);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 130) << run.err;
  json bundle = run.parsed();
  EXPECT_EQ(bundle["upload_summary"]["success"], false);
  EXPECT_EQ(bundle["upload_summary"]["error_message"], "operation cancelled");
  EXPECT_TRUE(bundle["parts"].empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_NE(run.err.find("cancelling"), std::string::npos) << run.err;
}

TEST_F(PandrelCli, BundleOfACorruptedDatabasePrintsTheFailureRecord) {
  fs::path corruptHome = scratch() / "corrupt-home";
  fs::path chatDb = pandrel::fixtures::demo_chat_db_path(corruptHome);
  fs::create_directories(chatDb.parent_path());
  fs::copy_file(pandrel::fixtures::demo_chat_db_path(home()), chatDb, fs::copy_options::overwrite_existing);
  {
    // Keep the 100-byte file header, scramble everything after it.
    std::fstream file(chatDb, std::ios::in | std::ios::out | std::ios::binary);
    std::uint32_t state = 12345;
    file.seekp(100);
    for (std::uintmax_t i = 100; i < fs::file_size(chatDb); ++i) {
      state = state * 1664525u + 1013904223u;
      file.put(static_cast<char>(state >> 24));
    }
  }
  fs::path out = scratch() / "bundle-corrupt";
  ToolRun run = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-corrupt", "--out",
                 out.string()},
                corruptHome);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  json bundle = run.parsed();
  EXPECT_EQ(bundle["upload_summary"]["success"], false);
  EXPECT_FALSE(bundle["upload_summary"]["error_message"].get<std::string>().empty());
  EXPECT_EQ(bundle["batch_id"], "batch-corrupt");
  EXPECT_EQ(bundle["payload_sha256"], "");
  EXPECT_TRUE(bundle["parts"].empty());
  EXPECT_NE(run.err.find("bundle failed: "), std::string::npos) << run.err;
}

TEST_F(PandrelCli, CommandLinesThatCannotRunExitWithUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"stats", "--deck-count", "3"}, "\"stats\" does not take --deck-count"},
      {{"deck", "--deck-count", "-1"}, "--deck-count takes a whole number"},
      {{"stats", "--top-words"}, "--top-words needs a value"},
      {{"bundle", "--user-id", "u"}, "a sync key is needed"},
      {{"bundle", "--user-id", "u", "--sync-key-hex", "abcd"}, "must be 64 hexadecimal digits"},
      {{"bundle", "--sync-key-hex", kTestKeyHex}, "bundle needs --user-id"},
      {{"open-bundle", "--sync-key-hex", kTestKeyHex}, "open-bundle needs the bundle folder"},
  };
  for (const Case& c : cases) {
    ToolRun run = cli(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(c.arguments);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(PandrelCli, HomeWithoutMessagesDatabaseIsAClearError) {
  fs::path empty = scratch() / "empty-home";
  fs::create_directories(empty);
  ToolRun run = cli({"stats"}, empty);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no Messages database under $HOME"), std::string::npos) << run.err;
}

}  // namespace
