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

// POSIX leaves this declaration to the program. runTool builds the child's environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pandrel::fixtures::TempDir;

// A key made up for these tests only.
const std::string kTestKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// As well formed as the other key, with 64 hexadecimal digits, so it passes the format check and
// fails only when a bundle is opened with it.
const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The result of one finished run. At most one of exitCode and signal is set by the way the process
// ended, so a tool that catches a signal and then exits by itself shows signal 0 and its own exit
// code.
struct ToolRun {
  int exitCode = -1;  // -1 when the process did not exit normally
  // The signal that ended the process, or 0 when none did; exitCode stays -1 when this is set.
  int signal = 0;
  std::string out;
  std::string err;

  // Parsing without exceptions turns bad output into a discarded value. That is recorded as a test
  // failure with both streams shown, and the value is still returned, so the caller goes on with
  // it. After a run with redirected standard output `out` is empty and this fails.
  json parsed() const {
    json value = json::parse(out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON:\n" << out << "\nstderr:\n" << err;
    return value;
  }
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// a caller that cares must check the content.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the tool's standard streams go besides the defaults (stdin /dev/null, the others captured).
struct Streams {
  // Opened read-only by the child in place of /dev/null; absent means the tool reads end of file
  // at once.
  std::optional<fs::path> input;
  std::optional<fs::path> output;  // stdout to this file instead of being captured

  static Streams inputFrom(const fs::path& path) { return {path, std::nullopt}; }
  // The file must exist already, because runTool opens it without O_CREAT. ToolRun::out stays
  // empty for such a run.
  static Streams outputTo(const fs::path& path) { return {std::nullopt, path}; }
};

// Runs the tool with `arguments` and the given environment changes (a null value removes a variable).
// With a `pendingSignal`, the tool starts with that signal blocked and already sent: it is delivered the
// moment the tool unblocks it, as a Ctrl-C pressed (or a SIGTERM sent) right then would be.
ToolRun runTool(const std::vector<std::string>& arguments, const std::map<std::string, std::optional<std::string>>& env,
            const fs::path& scratch, int pendingSignal = 0, const Streams& streams = {}) {
  // Inherited entries whose name is in `env` are left out here and the non-null ones added below,
  // so an override never stands beside the old value. With HOME set to a path and
  // PANDREL_DEMO_SYNC_KEY null, the child gets the new HOME and no key variable at all.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // The name is the text before the first '=': "HOME=/a" is looked up as "HOME".
    if (!env.contains(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  // posix_spawn wants arrays of char pointers ending in a null. The pointers lead into the strings
  // of `environment` and, below, `argvText`, so both vectors must be complete before their
  // pointers are taken and must outlive the spawn.
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText = {PANDREL_CLI_PATH};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Every run in the same scratch folder writes to these two names and truncates what was there,
  // so runs sharing a folder must follow one another. The texts are read into ToolRun before
  // returning, which keeps earlier results intact.
  fs::path outPath = scratch / "stdout.txt", errPath = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path inPath = streams.input.value_or("/dev/null");
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
  if (streams.output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.output->c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // This becomes the child's whole signal mask, replacing the one it would inherit. Without a
  // pending signal it is empty, so nothing the test runner has blocked stays blocked in the tool.
  sigset_t mask;
  sigemptyset(&mask);
  if (pendingSignal != 0) sigaddset(&mask, pendingSignal);
  posix_spawnattr_setsigmask(&attributes, &mask);
  // An ignored signal stays ignored across exec. Resetting these two makes the tool start with the
  // default action even when the test runner was started with them ignored, in which case the
  // pending signal would be discarded.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The mask and the default set take effect only when their flags are set here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has this signal blocked, so it is held as pending and does not end the process
  // before the tool is ready for it.
  if (spawned == 0 && pendingSignal != 0) kill(pid, pendingSignal);
  ToolRun run;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return run;
  }
  int status = 0;
  // An interrupted wait leaves `status` unfilled, so the wait is repeated until it returns the
  // child.
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  // Read after the child has ended, so both files are complete.
  if (!streams.output) run.out = readAll(outPath);
  run.err = readAll(errPath);
  return run;
}

// Runs the tool against one generated demo home shared by the whole suite. Tests read that home
// but must not change it, since the others depend on it; a test that needs damaged or missing data
// makes a home of its own under scratch(). Files there also outlive the test that wrote them, so
// each test picks its own names.
class PandrelCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Generated once for the suite, not per test. home() and scratch() go through this pointer, so
    // they work only between suite set-up and tear-down.
    dir_ = new TempDir("pandrel-cli-test");
    pandrel::fixtures::write_demo_home(home());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path home() { return dir_->path() / "home"; }
  static fs::path scratch() { return dir_->path(); }

  // Takes the key variable out of the environment, so a key set in the developer's shell cannot
  // make a test pass or fail. Other variables are inherited; a test that has to set one calls
  // runTool itself.
  static ToolRun cli(const std::vector<std::string>& arguments, const fs::path& homeDir = home(),
                     int pendingSignal = 0, const Streams& streams = {}) {
    return runTool(arguments, {{"HOME", homeDir.string()}, {"PANDREL_DEMO_SYNC_KEY", std::nullopt}}, scratch(),
                   pendingSignal, streams);
  }

  static TempDir* dir_;
};

TempDir* PandrelCli::dir_ = nullptr;

TEST_F(PandrelCli, CountsFindTheDemoDatabaseUnderHome) {
  // No --chat-db here: the path in the result must come from HOME alone.
  ToolRun run = cli({"counts"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json counts = run.parsed();
  std::string chatDb = pandrel::fixtures::demo_chat_db_path(home()).string();
  EXPECT_EQ(counts["effective_chat_db_path"], chatDb);
  EXPECT_EQ(counts["chat_db_path"], chatDb);
  // Bytes divided by 1048576, so 524288 bytes would give 0.5. Dividing by a power of two loses no
  // digits at these sizes, which lets the test ask for equality.
  EXPECT_EQ(counts["chat_db_size_mib"], static_cast<double>(fs::file_size(chatDb)) / 1048576.0);
  EXPECT_GT(counts["total_conversations"].get<std::uint64_t>(), 3u);
  EXPECT_GT(counts["unique_contacts"].get<std::uint64_t>(), 3u);
  EXPECT_GT(counts["anonymous_metric_messages"].get<std::uint64_t>(), 100u);
}

TEST_F(PandrelCli, StatisticsArePlausible) {
  // Seven is a limit, not a promise: the checks below accept any number of words from 1 to 7.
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
  // Added up over the years to compare with the sent total. The sum must be strictly greater,
  // because it includes received messages too.
  std::uint64_t perYear = 0;
  for (const json& year : stats["messages_per_year"]) {
    EXPECT_GE(year["year"].get<int>(), 2010);
    EXPECT_LE(year["year"].get<int>(), 2035);
    perYear += year["message_count"].get<std::uint64_t>();
  }
  EXPECT_GT(perYear, sent);  // every counted message, sent and received
  // The bounds also catch a wrong unit: the same moment in seconds, about 1262304000, falls far
  // below the lower one, and in nanoseconds it passes the upper one.
  std::int64_t first = stats["first_message_at_ms"];
  EXPECT_GT(first, 1262304000000);  // after 2010
  EXPECT_LT(first, 2051222400000);  // before 2035
}

TEST_F(PandrelCli, DeckHonoursItsSize) {
  ToolRun run = cli({"deck", "--deck-count", "12", "--per-conversation", "4"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json deck = run.parsed();
  // An ASSERT, because with an empty deck the loop below would check nothing and the test would
  // still pass. The upper bound of 12 is the size asked for, and the demo history may yield fewer.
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
  // This one bundle serves the whole test: opened with its key, then with a wrong key, then after
  // a part was altered. The alteration has to come last, since it spoils the folder for any
  // further opening.
  ToolRun built = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-round-trip",
                   "--out", out.string()});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // Progress goes to standard error, which leaves standard output as pure JSON for parsed().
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
  // From here on the two commands are checked against each other: what open-bundle works out from
  // the folder must agree with what bundle reported when it wrote it.
  EXPECT_EQ(summary["payload_sha256"], bundle["payload_sha256"]);
  EXPECT_EQ(summary["user_id"], "user-1");
  EXPECT_EQ(summary["synced_at"], bundle["synced_at"]);
  EXPECT_EQ(summary["parts"], bundle["parts"].size());
  // A header page and at least one more. The header's page_count includes the header itself, so it
  // equals the length of the whole list.
  ASSERT_GE(summary["pages"].size(), 2u);
  EXPECT_EQ(summary["pages"][0]["kind"], "header");
  EXPECT_EQ(summary["pages"][0]["page_count"], summary["pages"].size());
  EXPECT_EQ(summary["totals"]["messages"], bundle["upload_summary"]["messages_sent"]);
  EXPECT_EQ(summary["totals"]["conversations"], bundle["upload_summary"]["conversations_sent"]);
  EXPECT_GT(summary["totals"]["messages"].get<std::uint64_t>(), 100u);
  EXPECT_GT(summary["totals"]["contacts"].get<std::uint64_t>(), 0u);

  // A wrong key opens nothing; a changed part file no longer matches its hashes.
  ToolRun wrongKey = cli({"open-bundle", out.string(), "--sync-key-hex", kOtherKeyHex});
  // Exit code 1 means the command ran and failed; 2 is kept for command lines that cannot run. The
  // JSON summary is printed in both outcomes of open-bundle here.
  EXPECT_EQ(wrongKey.exitCode, 1);
  EXPECT_EQ(wrongKey.parsed()["ok"], false);
  EXPECT_NE(wrongKey.out.find("cannot be opened with the batch key"), std::string::npos) << wrongKey.out;

  fs::path part = bundle["parts"][0]["file_path"].get<std::string>();
  {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate it. The block closes the file, so the change is on disk before the tool reads it.
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    char byte = 0;
    file.read(&byte, 1);
    // Goes back to the byte just read; a file stream also needs a reposition between reading and
    // writing.
    file.seekp(0);
    // Flipping one bit changes the byte whatever it was, 0x41 becoming 0x40 for example, while the
    // file's length stays the same.
    byte = static_cast<char>(byte ^ 0x01);
    file.write(&byte, 1);
  }
  // The folder is given with --out this time and as a plain argument above, so both forms are
  // exercised.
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
  // Set explicitly, because the mode of a newly created folder is narrowed by the process's umask.
  fs::permissions(tmp / "Pandrel", fs::perms::all);
  // Without --out the tool chooses the staging folder itself, under the TMPDIR given here. cli()
  // cannot set that variable, hence runTool.
  ToolRun built = runTool({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-shared"},
                          {{"HOME", home().string()}, {"TMPDIR", tmp.string()}, {"PANDREL_DEMO_SYNC_KEY", std::nullopt}},
                          scratch());
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // The expected text stops at "Pandrel-" because the rest of the private folder's name is not
  // known in advance.
  EXPECT_NE(built.err.find((tmp / "Pandrel").string() + " is open to other users; staging in " + (tmp / "Pandrel-").string()),
            std::string::npos)
      << built.err;
  EXPECT_TRUE(fs::is_empty(tmp / "Pandrel"));
  json bundle = built.parsed();
  ASSERT_GE(bundle["parts"].size(), 1u);
  fs::path folder = fs::path(bundle["parts"][0]["file_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder.filename(), "bundle-batch-shared");
  // The layout is TMPDIR, then the private "Pandrel-..." folder, then "bundle-batch-shared", so
  // two steps up from the bundle folder lead back to `tmp`.
  EXPECT_EQ(folder.parent_path().parent_path(), tmp);
  // Masking with perms::all drops the set-id and sticky bits before comparing. The private folder
  // must be 0700 and the manifest 0600.
  EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "bundle.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PandrelCli, CtrlCAndSigtermCancelTheBundleBuild) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // Each signal gets its own folder, because the second run of the first round leaves a finished
    // bundle there and the next round expects none after cancelling.
    fs::path out = scratch() / ("bundle-cancelled-" + std::to_string(signal));
    const std::vector<std::string> arguments = {"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex,
                                                "--batch-id", "batch-cancelled", "--out", out.string()};
    // The signal is waiting before the tool starts, so the cancel does not depend on how fast the
    // build runs.
    ToolRun run = cli(arguments, home(), signal);
    // Signal 0 with exit code 130 shows that the tool caught the signal and left by itself. 130 is
    // expected for SIGTERM as well as for SIGINT.
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 130) << run.err;
    json bundle = run.parsed();
    EXPECT_EQ(bundle["upload_summary"]["success"], false);
    EXPECT_EQ(bundle["upload_summary"]["error_message"], "operation cancelled");
    EXPECT_TRUE(bundle["parts"].empty());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_NE(run.err.find("cancelling"), std::string::npos) << run.err;

    // Nothing is left behind that stops the same command from running again.
    ToolRun again = cli(arguments);
    // The same batch id and folder are used again, so a leftover from the cancelled run would show
    // up here.
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(fs::exists(out / "bundle.json"));
  }
}

TEST_F(PandrelCli, NewcomerCommandLines) {
  // Version and help for one command.
  ToolRun version = cli({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(version.out.starts_with("pandrel-cli ")) << version.out;
  // Two spellings of one request, which must both lead to the help of stats alone.
  for (const auto& arguments : {std::vector<std::string>{"stats", "--help"}, std::vector<std::string>{"help", "stats"}}) {
    ToolRun help = cli(arguments);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.starts_with("usage: pandrel-cli stats [options]")) << help.out;
    EXPECT_NE(help.out.find("--top-words"), std::string::npos);
    EXPECT_EQ(help.out.find("--deck-count"), std::string::npos) << "only the options stats takes";
    EXPECT_NE(help.out.find("PANDREL_ENGINE_LOG"), std::string::npos);
    EXPECT_EQ(help.out.find("PANDREL_SERVER_URL"), std::string::npos) << "only the variables stats reads";
    EXPECT_EQ(help.out.find("PANDREL_DEMO_SYNC_KEY"), std::string::npos) << "only the variables stats reads";
  }
  // One command's help lists the variables it reads and no others.
  const struct {
    // `read` must appear in the command's help and `notRead` must not. "HOME " carries a trailing
    // space so that it matches the variable's own entry and not a path such as $HOME/Library.
    std::string command;
    std::vector<std::string> read, notRead;
  } variables[] = {
      {"devices", {"PANDREL_SERVER_URL"}, {"HOME ", "PANDREL_ENGINE_LOG", "PANDREL_DEMO_SYNC_KEY"}},
      {"open-bundle", {"PANDREL_DEMO_SYNC_KEY"}, {"HOME ", "PANDREL_SERVER_URL", "PANDREL_ENGINE_LOG"}},
      {"sync", {"HOME ", "PANDREL_SERVER_URL", "PANDREL_ENGINE_LOG"}, {"PANDREL_DEMO_SYNC_KEY"}},
  };
  for (const auto& command : variables) {
    const std::string text = cli({"help", command.command}).out;
    for (const auto& name : command.read) EXPECT_NE(text.find(name), std::string::npos) << command.command << ": " << name;
    for (const auto& name : command.notRead) EXPECT_EQ(text.find(name), std::string::npos) << command.command << ": " << name;
  }
  ToolRun full = cli({"help"});
  EXPECT_NE(full.out.find("--sync-key-file"), std::string::npos);
  // The full help is the counterpart: it lists every variable that the single topics above divide
  // among themselves.
  for (const char* name : {"HOME ", "PANDREL_ENGINE_LOG", "PANDREL_DEMO_SYNC_KEY", "PANDREL_SERVER_URL"}) {
    EXPECT_NE(full.out.find(name), std::string::npos) << name;
  }

  // --chat-db names the database counted, and its size is that file's.
  fs::path copy = scratch() / "counts-copy.db";
  // A copy, since the file is about to grow and the demo database is shared by the suite.
  fs::copy_file(pandrel::fixtures::demo_chat_db_path(home()), copy, fs::copy_options::overwrite_existing);
  {
    std::ofstream grow(copy, std::ios::app | std::ios::binary);
    // 3 << 20 is 3145728 bytes. The extra zeros make the file longer than the database inside it,
    // so a size worked out from SQLite's page count would differ from the file size expected
    // below.
    grow << std::string(3 << 20, '\0');  // three MiB beyond the original, past SQLite's own pages
  }
  ToolRun counts = cli({"counts", "--chat-db", copy.string()});
  ASSERT_EQ(counts.exitCode, 0) << counts.err;
  EXPECT_DOUBLE_EQ(counts.parsed()["chat_db_size_mib"].get<double>(),
                   static_cast<double>(fs::file_size(copy)) / (1024.0 * 1024.0));

  // Output that cannot be written fails with a message.
  ToolRun full_disk = cli({"counts"}, home(), 0, Streams::outputTo("/dev/full"));
  EXPECT_EQ(full_disk.exitCode, 1);
  EXPECT_NE(full_disk.err.find("cannot write the output"), std::string::npos) << full_disk.err;

  // A mistyped log level is said once, and the tool goes on at "info".
  ToolRun logged = runTool({"counts"}, {{"HOME", home().string()}, {"PANDREL_ENGINE_LOG", "verbose"}}, scratch());
  EXPECT_EQ(logged.exitCode, 0) << logged.err;
  // Finds the first mention, then searches again from one character further on. Finding nothing
  // there proves that the message was not repeated.
  std::size_t first = logged.err.find("PANDREL_ENGINE_LOG: cannot read \"verbose\"");
  ASSERT_NE(first, std::string::npos) << logged.err;
  EXPECT_EQ(logged.err.find("PANDREL_ENGINE_LOG", first + 1), std::string::npos) << logged.err;
}

TEST_F(PandrelCli, TheSyncKeyComesFromAFileOrStandardInput) {
  fs::path out = scratch() / "bundle-key-file";
  fs::path keyFile = scratch() / "sync-key.txt";
  {
    std::ofstream file(keyFile);
    // The line break makes the file 65 characters long, as an editor or echo would leave it, and
    // the key must still be accepted.
    file << kTestKeyHex << "\n";
  }
  ToolRun built = cli({"bundle", "--user-id", "user-1", "--sync-key-file", keyFile.string(), "--out", out.string()});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  // "-" takes the key from standard input, here the same file, so a key given either way must open
  // the bundle.
  ToolRun opened = cli({"open-bundle", out.string(), "--sync-key-file", "-"}, home(), 0, Streams::inputFrom(keyFile));
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.parsed()["ok"], true);

  // Each mistake names what the user gave.
  fs::path shortKey = scratch() / "short-key.txt";
  {
    std::ofstream file(shortKey);
    file << "abcd\n";
  }
  // One failing command line, with what it gets on standard input, the exit code and a part of the
  // message expected on standard error.
  struct Case {
    std::vector<std::string> arguments;
    Streams streams;
    int exitCode;
    std::string message;
  };
  // A key of the wrong form, or one given twice, is a usage error and exits with 2. A key file
  // that cannot be read exits with 1, because the command line itself was well formed.
  const std::vector<Case> cases = {
      {{"open-bundle", out.string(), "--sync-key-file", shortKey.string()}, {}, 2,
       "the sync key file " + shortKey.string() + " must hold 64 hexadecimal digits"},
      {{"open-bundle", out.string(), "--sync-key-file", "-"}, Streams::inputFrom(shortKey), 2,
       "the sync key on standard input must hold 64 hexadecimal digits"},
      {{"open-bundle", out.string(), "--sync-key-file", (scratch() / "missing").string()}, {}, 1,
       "cannot read the sync key file " + (scratch() / "missing").string()},
      {{"open-bundle", out.string(), "--sync-key-file", keyFile.string(), "--sync-key-hex", kTestKeyHex}, {}, 2,
       "give the sync key once"},
  };
  for (const Case& c : cases) {
    ToolRun run = cli(c.arguments, home(), 0, c.streams);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // With no key option the variable is used, and the message names it, so the user knows which of
  // the possible sources to correct.
  ToolRun fromEnvironment = runTool({"open-bundle", out.string()},
                                    {{"HOME", home().string()}, {"PANDREL_DEMO_SYNC_KEY", "12"}}, scratch());
  EXPECT_EQ(fromEnvironment.exitCode, 2);
  EXPECT_NE(fromEnvironment.err.find("PANDREL_DEMO_SYNC_KEY must be 64 hexadecimal digits"), std::string::npos)
      << fromEnvironment.err;
}

TEST_F(PandrelCli, BundleOfACorruptedDatabasePrintsTheFailureRecord) {
  // A separate home, so that the shared demo database stays intact.
  fs::path corruptHome = scratch() / "corrupt-home";
  fs::path chatDb = pandrel::fixtures::demo_chat_db_path(corruptHome);
  fs::create_directories(chatDb.parent_path());
  fs::copy_file(pandrel::fixtures::demo_chat_db_path(home()), chatDb, fs::copy_options::overwrite_existing);
  {
    // Keep the 100-byte file header, scramble everything after it.
    std::fstream file(chatDb, std::ios::in | std::ios::out | std::ios::binary);
    // A fixed start value produces the same bytes in every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    // The header holds the SQLite signature, so the file still looks like a database and the
    // damage comes to light only when its pages are read. A file without that signature is covered
    // by HomeWithoutMessagesDatabaseIsAClearError.
    file.seekp(100);
    // Overwrites byte 100 up to the last one in place, so the file size, which is asked for on
    // each pass, does not change.
    for (std::uintmax_t i = 100; i < fs::file_size(chatDb); ++i) {
      state = state * 1664525u + 1013904223u;
      file.put(static_cast<char>(state >> 24));
    }
  }
  fs::path out = scratch() / "bundle-corrupt";
  ToolRun run = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-corrupt", "--out",
                 out.string()},
                corruptHome);
  // Damaged input must end in an ordinary failure, not a crash.
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The record is still complete JSON on standard output: the batch id is kept, the payload hash
  // is empty and no part is listed.
  json bundle = run.parsed();
  EXPECT_EQ(bundle["upload_summary"]["success"], false);
  EXPECT_FALSE(bundle["upload_summary"]["error_message"].get<std::string>().empty());
  EXPECT_EQ(bundle["batch_id"], "batch-corrupt");
  EXPECT_EQ(bundle["payload_sha256"], "");
  EXPECT_TRUE(bundle["parts"].empty());
  EXPECT_NE(run.err.find("bundle failed: "), std::string::npos) << run.err;
}

TEST_F(PandrelCli, TheBundleOfAnEmptyHistoryOpens) {
  // A Messages database with its tables and no row, no Contacts folder, no call history.
  fs::path emptyHome = scratch() / "empty-history-home";
  pandrel::fixtures::MessagesDb().write(pandrel::fixtures::demo_chat_db_path(emptyHome));
  fs::path out = scratch() / "bundle-empty-history";
  ToolRun built = cli({"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--batch-id", "batch-empty",
                       "--out", out.string()},
                      emptyHome);
  ASSERT_EQ(built.exitCode, 0) << built.err;
  json bundle = built.parsed();
  // Nothing to send counts as a success with no part files; the manifest is still written, and
  // open-bundle reads it below.
  EXPECT_EQ(bundle["record_count"], 0);
  EXPECT_TRUE(bundle["parts"].empty());

  ToolRun opened = cli({"open-bundle", out.string(), "--sync-key-hex", kTestKeyHex}, emptyHome);
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  json summary = opened.parsed();
  EXPECT_EQ(summary["ok"], true) << summary.dump();
  EXPECT_EQ(summary["record_count"], 0);
  // In the summary "parts" is a number, while in the bundle's own JSON it is the list of parts.
  EXPECT_EQ(summary["parts"], 0);
  EXPECT_EQ(summary["page_total"], 0);
  EXPECT_EQ(summary["payload_sha256_matches"], true);

  // A manifest that counts records but lists no part is still refused.
  json manifest = json::parse(readAll(out / "bundle.json"));
  // The rest of the manifest is the real one, so the mismatch between 3 records and no parts is
  // what must cause the refusal.
  manifest["record_count"] = 3;
  fs::path forged = scratch() / "bundle-no-parts";
  fs::create_directories(forged);
  // The temporary stream closes at the end of this statement, so the manifest is complete before
  // the tool starts.
  std::ofstream(forged / "bundle.json") << manifest.dump();
  ToolRun refused = cli({"open-bundle", forged.string(), "--sync-key-hex", kTestKeyHex}, emptyHome);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("the bundle holds no pages"), std::string::npos) << refused.err;
}

TEST_F(PandrelCli, UnreadableContactsAndCallHistoryStoresAreNamed) {
  fs::path badHome = scratch() / "unreadable-stores-home";
  // A demo home of its own, because two of its stores are about to be destroyed.
  pandrel::fixtures::write_demo_home(badHome);
  // One Contacts store and the call history replaced by bytes that are no database.
  const fs::path contacts = badHome / "Library" / "Application Support" / "AddressBook";
  fs::path brokenStore;
  // The store lies somewhere below the AddressBook folder, so it is found by its file name. The
  // assertion after the loop stops the test if the demo home has none, since the path is used to
  // break the file and in the expected message.
  for (const auto& entry : fs::recursive_directory_iterator(contacts)) {
    if (entry.path().filename() == "AddressBook-v22.abcddb") brokenStore = entry.path();
  }
  ASSERT_FALSE(brokenStore.empty());
  const fs::path callHistory = badHome / "Library" / "Application Support" / "CallHistoryDB" / "CallHistory.storedata";
  ASSERT_TRUE(fs::exists(callHistory));
  for (const fs::path& path : {brokenStore, callHistory}) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << std::string(8192, 'z');
  }

  // Statistics go on without that store's contacts, and say which store it was.
  ToolRun stats = cli({"stats"}, badHome);
  // A broken Contacts store is a warning and the command still succeeds; the broken call history
  // below makes bundle fail.
  EXPECT_EQ(stats.exitCode, 0) << stats.err;
  EXPECT_NE(stats.err.find("warning: cannot read the Contacts store " + brokenStore.string() + " (not an SQLite database)"),
            std::string::npos)
      << stats.err;

  // The bundle cannot be built over that call history: the error names it, and the tool its path.
  fs::path out = scratch() / "bundle-unreadable-stores";
  const std::vector<std::string> arguments = {"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex,
                                              "--out", out.string()};
  ToolRun failed = cli(arguments, badHome);
  EXPECT_EQ(failed.exitCode, 1) << failed.err;
  // The JSON carries the engine's error, which has no path in it. The path is expected on standard
  // error, both in the warning and beside the failure.
  EXPECT_EQ(failed.parsed()["upload_summary"]["error_message"],
            "sqlite error: call history database: file is not a database");
  EXPECT_NE(failed.err.find("cannot read the call history store " + callHistory.string()), std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("(the call history store is " + callHistory.string() + ")"), std::string::npos)
      << failed.err;

  // Switched off as the warning says, the bundle is built without calls.
  fs::remove_all(out);
  ToolRun withoutCalls =
      runTool(arguments, {{"HOME", badHome.string()}, {"PANDREL_CALL_HISTORY_DB_PATH", ""}}, scratch());
  EXPECT_EQ(withoutCalls.exitCode, 0) << withoutCalls.err;
  EXPECT_EQ(withoutCalls.parsed()["upload_summary"]["calls_sent"], 0);
}

TEST_F(PandrelCli, CommandLinesThatCannotRunExitWithUsage) {
  // One command line and a part of the message it must produce; the exit code is the same for the
  // whole table.
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // 4294967295 is the largest value a std::uint32_t option can hold, and "-1" must be refused, not
  // wrapped round to it. "XX" has two letters and is refused too, so a check of the length alone
  // would not pass this table.
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"stats", "--deck-count", "3"}, "\"stats\" does not take --deck-count"},
      {{"deck", "--deck-count", "-1"}, "--deck-count takes a whole number"},
      {{"stats", "--top-words"}, "--top-words needs a value"},
      {{"stats", "--top-words", "0"}, "--top-words takes a whole number from 1 to 4294967295, not \"0\""},
      {{"stats", "--region", "XX"}, "--region takes a two-letter region code"},
      {{"stats", "--region", "usa"}, "--region takes a two-letter region code"},
      {{"help", "frobnicate"}, "unknown command \"frobnicate\""},
      {{"bundle", "--user-id", "u"}, "a sync key is needed"},
      {{"bundle", "--user-id", "u", "--sync-key-hex", "abcd"}, "must be 64 hexadecimal digits"},
      {{"bundle", "--sync-key-hex", kTestKeyHex}, "bundle needs --user-id"},
      {{"open-bundle", "--sync-key-hex", kTestKeyHex}, "open-bundle needs the bundle folder"},
  };
  for (const Case& c : cases) {
    ToolRun run = cli(c.arguments);
    // The arguments are printed on failure because one loop runs all the cases.
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(c.arguments);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A script reading standard output must get nothing from a command that did not run; the
    // message goes to standard error.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
}

TEST_F(PandrelCli, HomeWithoutMessagesDatabaseIsAClearError) {
  fs::path empty = scratch() / "empty-home";
  // The folder exists but is empty, so the error is about the missing database and not about HOME
  // itself.
  fs::create_directories(empty);
  ToolRun run = cli({"stats"}, empty);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no Messages database under $HOME"), std::string::npos) << run.err;

  // A Messages database that is some other file is named as such, whether given or found under HOME.
  const fs::path notes = scratch() / "notes.txt";
  std::ofstream(notes) << "not a database, only some notes\n";
  const fs::path foreignHome = scratch() / "foreign-home";
  fs::create_directories(pandrel::fixtures::demo_chat_db_path(foreignHome).parent_path());
  // The same text file is put where the tool looks by default, so the search under HOME is tested
  // with it as well as --chat-db.
  fs::copy_file(notes, pandrel::fixtures::demo_chat_db_path(foreignHome));
  // `named` is the path the message must show: the file given with --chat-db, or the one found
  // under `home`.
  const struct {
    std::vector<std::string> arguments;
    fs::path home;
    fs::path named;
  } foreign[] = {
      {{"counts", "--chat-db", notes.string()}, home(), notes},
      {{"deck", "--chat-db", notes.string()}, home(), notes},
      {{"stats"}, foreignHome, pandrel::fixtures::demo_chat_db_path(foreignHome)},
      {{"bundle", "--user-id", "user-1", "--sync-key-hex", kTestKeyHex, "--chat-db", notes.string(), "--out",
        (scratch() / "foreign-bundle").string()},
       home(), notes},
  };
  for (const auto& c : foreign) {
    ToolRun refused = cli(c.arguments, c.home);
    EXPECT_EQ(refused.exitCode, 1) << c.arguments[0];
    EXPECT_NE(refused.err.find("the Messages database " + c.named.string() + " is not an SQLite database (or is damaged)"),
              std::string::npos)
        << refused.err;
    // The user must see the plain sentence alone, without the engine's exception name or its
    // internal error codes.
    EXPECT_EQ(refused.err.find("EngineError"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("failed_to_"), std::string::npos) << refused.err;
  }
}

}  // namespace
