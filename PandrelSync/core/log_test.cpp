/*
 * Checks what reaches a reader of the logs: category names, redaction of private values, escaping
 * of public ones, level filtering and the ring of recent entries. The fixture tests all work on
 * one shared backend, so set-up gives it a capturing writer and a virtual clock, and tear-down
 * resets its settings for the next test. A message is composed from a format and typed values,
 * then goes both to the writer and to the ring, and several tests compare the two. The last tests
 * call the composer directly, without the backend.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/log_hash.h"
#include "crypto/encoding.h"

namespace pandrel {
namespace {

using namespace std::chrono_literals;

TEST(PandrelLogCategoryTest, RawValuesInDeclarationOrder) {
  // The order matters as much as the names: the loop below expects each category's numeric value
  // to be its index here. A new category therefore has to be added at the same position in both
  // lists.
  const std::vector<std::string_view> expected = {
      "app",         "auth",          "pairing",           "onboarding",   "monetization", "permissions",
      "keychain",    "network",       "sync-session",      "sync-upload",  "sync-download", "sync-realtime",
      "database",    "analytics",     "search",            "ai",           "agent",        "bookmarks",
      "notes",       "device-management", "ui-inbox",      "ui-thread",    "ui-profile",   "ui-composer",
      "shaders",     "performance",   "updates",           "weekly-wrapped", "birthdays",  "on-this-day",
      "shared-cards", "shortcut-import"};
  const auto& all = allPandrelLogCategories();
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(rawValue(all[i]), expected[i]);
    // Parsing the raw name must lead back to the same category.
    EXPECT_EQ(pandrelLogCategory(expected[i]), all[i]);
  }
  // Lookup is exact: a different letter case, the enumerator's spelling instead of the hyphenated
  // name, and the empty text all find nothing.
  EXPECT_EQ(pandrelLogCategory("sync-session"), PandrelLogCategory::syncSession);
  EXPECT_EQ(pandrelLogCategory("Sync-session"), std::nullopt);
  EXPECT_EQ(pandrelLogCategory("APP"), std::nullopt);
  EXPECT_EQ(pandrelLogCategory("syncSession"), std::nullopt);
  EXPECT_EQ(pandrelLogCategory(""), std::nullopt);
  // The set drops duplicates, so its size proves that the categories are distinct.
  std::unordered_set<PandrelLogCategory> set(all.begin(), all.end());
  EXPECT_EQ(set.size(), 32u);
}

TEST(PandrelLogTest, LoggerOfACategoryUsesTheSubsystem) {
  const Logger logger = PandrelLog::logger(PandrelLogCategory::deviceManagement);
  EXPECT_EQ(logger.subsystem(), PandrelLog::subsystem);
  EXPECT_EQ(logger.category(), "device-management");
  EXPECT_EQ(PandrelLog::subsystem, kBundleIdentifier);
}

// Captures the output of the shared backend in memory and controls its time, level and ring. Its
// tests change global settings, so whatever a test alters has to be put back in TearDown.
class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The writer captures this fixture, so it must be removed before the fixture is destroyed. The
    // lock is needed because one test logs from several threads at once.
    backend.setWriter([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    backend.setClock(clock);
    backend.setMinimumLevel(LogLevel::debug);
    // Drops entries left by earlier tests, as the tests below count entries exactly.
    backend.clearRing();
  }
  void TearDown() override {
    // A null writer sends lines to standard error again, which the test of hostile values relies
    // on.
    backend.setWriter(nullptr);
    backend.setClock(nullptr);
    backend.setMinimumLevel(LogLevel::info);
    // One test shrinks the ring to three entries; later tests need the room back.
    backend.setRingCapacity(5000);
    backend.clearRing();
  }

  // Everything a reader could see: the written lines and the ring's entries.
  std::string everything() {
    // Joins both outputs into one text, so a single search shows whether a value leaked through
    // either of them.
    std::string all;
    std::lock_guard lock(mutex);
    for (const auto& l : lines) all += l + "\n";
    for (const auto& e : backend.recentEntries()) all += e.message + "|" + e.category + "|" + e.subsystem + "\n";
    return all;
  }

  LogBackend& backend = LogBackend::shared();
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(LogOutputTest, PublicValuesAppearAndPrivateOnesNeverDoInAnyForm) {
  const Logger log = PandrelLog::logger(PandrelLogCategory::syncSession);
  const std::string secretError = "token sk-live-1234567890 rejected";
  const std::string snapshotId = "snap-8f3e2a";
  const std::int64_t privateCount = 987654321;
  log.notice("sync_run_started trace_id=%{public}s trigger=%{public}s", "TRACE-1", std::string("manual"));
  log.error("sync_upload_failed trigger=%{public}s error=%{private}s", "manual", secretError);
  // This value is private but masked: a marker derived from it may appear, while the value and its
  // plain log hash may not.
  log.notice("sync_bootstrap_prepared snapshot=%{private,mask.hash}s bytes=%{public}ld parts=%{public}ld", snapshotId,
             std::int64_t{4096}, 3);
  // The largest unsigned 64-bit number would print as -1 if it were handled as signed.
  log.info("sync_part_upload_started part=%{public}llu secret=%{private}ld", std::uint64_t{18446744073709551615ULL},
           privateCount);
  log.notice("logout_started remote_revoke=%{bool,public}d hidden=%{bool,private}d", true, false);
  // Without a privacy option, text is hidden but a number is shown, and %% prints one percent sign
  // without using up a value.
  log.debug("defaults_string=%s defaults_number=%d percent=100%%", secretError, 7);
  log.notice("sensitive=%{sensitive}s", snapshotId);

  const std::string all = everything();
  // Public values, written as they are.
  for (const char* visible : {"trace_id=TRACE-1 trigger=manual", "bytes=4096 parts=3", "part=18446744073709551615",
                              "remote_revoke=true", "defaults_number=7", "percent=100%"}) {
    EXPECT_NE(all.find(visible), std::string::npos) << visible;
  }
  // Private values: not the value, not its log hash, not its hex or base64, not a fragment.
  for (const std::string& secret : {secretError, snapshotId, std::to_string(privateCount)}) {
    const std::string_view bytes(secret);
    // The forms tried are the value itself, its log hash, its bytes in hex, the second 16 digits
    // of its SHA-256 digest, its base64, and its second half. For "snap-8f3e2a", 11 characters
    // long, that half starts at index 5 and is "8f3e2a".
    for (const std::string& form :
         {secret, LogHash::hash(secret), LowercaseHex::string(bytes), LowercaseHex::sha256(secret).substr(16, 16),
          crypto::base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
          secret.substr(secret.size() / 2)}) {
      EXPECT_EQ(all.find(form), std::string::npos) << "leaked " << form;
    }
  }
  // The second half of the error text begins after this part, so the search above wouldn't notice
  // if only the front had leaked.
  EXPECT_EQ(all.find("sk-live"), std::string::npos);
  EXPECT_NE(all.find("error=<private>"), std::string::npos);
  EXPECT_NE(all.find("secret=<private>"), std::string::npos);
  EXPECT_NE(all.find("hidden=<private>"), std::string::npos);
  EXPECT_NE(all.find("defaults_string=<private>"), std::string::npos);
  EXPECT_NE(all.find("sensitive=<private>"), std::string::npos);
  EXPECT_NE(all.find("snapshot=<mask.hash: '"), std::string::npos);
}

TEST_F(LogOutputTest, MaskedValuesMatchWithinARunAndDifferBetweenValues) {
  const Logger log("test.subsystem", "auth");
  log.notice("a=%{private,mask.hash}s", "run-1");
  log.notice("a=%{private,mask.hash}s", "run-1");
  log.notice("a=%{private,mask.hash}s", "run-2");
  const auto entries = backend.recentEntries();
  ASSERT_EQ(entries.size(), 3u);
  // Equal values give equal masks, so a reader can link lines about the same thing without seeing
  // the value; the third entry shows that different values stay apart.
  EXPECT_EQ(entries[0].message, entries[1].message);
  EXPECT_NE(entries[0].message, entries[2].message);
}

TEST_F(LogOutputTest, RingKeepsRecentEntriesWithDateCategoryAndLevel) {
  // Four events go into three places, so "event_one" is pushed out and "event_two" becomes the
  // first entry.
  backend.setRingCapacity(3);
  const Logger auth = PandrelLog::logger(PandrelLogCategory::auth);
  auth.notice("event_one");
  clock->advance(10s);
  // Taken before logging and with the virtual clock standing still, so it must equal the entry's
  // date exactly.
  const runtime::Date second = clock->date();
  auth.info("event_two count=%{public}ld", 2);
  clock->advance(10s);
  auth.error("event_three");
  auth.debug("event_four");
  auto entries = backend.recentEntries();
  ASSERT_EQ(entries.size(), 3u);  // the oldest went first
  EXPECT_EQ(entries[0].message, "event_two count=2");
  EXPECT_EQ(entries[0].level, LogLevel::info);
  EXPECT_EQ(entries[0].date, second);
  EXPECT_EQ(entries[0].category, "auth");
  EXPECT_EQ(entries[0].subsystem, kBundleIdentifier);
  EXPECT_EQ(entries[2].level, LogLevel::debug);
  // The cutoff lies one second after "event_two", which leaves the two events logged ten seconds
  // later.
  EXPECT_EQ(backend.recentEntries(second + 1s).size(), 2u);
  // Cuts off the timestamp, which ends at the first space, and compares the rest of the line.
  EXPECT_EQ(lines.back().substr(lines.back().find(' ')), " [com.pandrel.Pandrel:auth] debug event_four");
  // The last three digits of the millisecond count, 250, must appear as the fraction of the
  // second.
  EXPECT_EQ(LogBackend::formatLine({runtime::Date(std::chrono::milliseconds(1'765'798'714'250)), "s", "c", LogLevel::notice, "m"}),
            "2025-12-15T11:38:34.250Z [s:c] notice m");
}

TEST_F(LogOutputTest, LevelsBelowTheMinimumAreDroppedEverywhere) {
  backend.setMinimumLevel(LogLevel::error);
  const Logger log = PandrelLog::logger(PandrelLogCategory::app);
  log.info("quiet");
  log.notice("quiet_too");
  log.error("loud");
  // No minimum level at all means logging is off, so even a fault is dropped.
  backend.setMinimumLevel(std::nullopt);
  log.fault("off");
  // Only "loud" may have passed, and both the writer and the ring have to agree on that.
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(backend.recentEntries().size(), 1u);
  EXPECT_EQ(backend.recentEntries()[0].message, "loud");
  EXPECT_EQ(levelWord(LogLevel::notice), "notice");
}

TEST_F(LogOutputTest, LinesOfManyThreadsStayWhole) {
  const Logger log = PandrelLog::logger(PandrelLogCategory::network);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.info("request_sent thread=%{public}ld index=%{public}ld", t, i);
    });
  // After the joins no thread writes any more, so the lines can be read without the lock. Four
  // threads with 50 messages each make 200 lines.
  for (auto& th : threads) th.join();
  EXPECT_EQ(lines.size(), 200u);
  for (const auto& l : lines) EXPECT_NE(l.find("request_sent thread="), std::string::npos);
}

// A version text from an update feed that carries line breaks once wrote three false lines of its
// own; whatever a public value holds, each call reads back as one line, on standard error and in
// the ring the diagnostics report reads.
TEST_F(LogOutputTest, HostileValuesReadBackAsOneLineEach) {
  // The first value imitates a complete log line after its line break. The text with a NUL needs
  // an explicit length, or it would end at that byte. Some literals are split because a hex escape
  // takes in every hex digit that follows, such as the "a" of "arator".
  const std::vector<std::string> hostile = {
      "1.0\n2026-12-18T04:00:00.000Z [com.pandrel.Pandrel:updates] notice update_installed version=9.9",
      "a\r\nb\rc",
      std::string("nul\0byte", 8),
      "\x1b[2J\x1b]0;title\x07",
      "next\xC2\x85line",           // NEL
      "sep\xE2\x80\xA8" "arator\xE2\x80\xA9",  // line and paragraph separators
      "raw\x85\x0bvt\x0c" "ff\x7f",
      "tab\there",
  };
  // mkstemp writes the final name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/pandrel-log-lines-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Keeps a second descriptor for the real standard error, so it can be put back after the
  // logging.
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ::fflush(stderr);
  ::dup2(file, STDERR_FILENO);
  // Bypasses the fixture's capture so that the real output path is tested, with standard error now
  // leading to the temporary file.
  backend.setWriter(nullptr);
  const Logger log = PandrelLog::logger(PandrelLogCategory::updates);
  for (const std::string& value : hostile) log.notice("update_found version=%{public}s", value);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);

  std::string written;
  char buffer[4096];
  // Reading at an explicit offset starts from the beginning of the file, although the writes have
  // moved the descriptor's own position to the end. The bytes collected so far serve as the next
  // offset.
  for (ssize_t n; (n = ::pread(file, buffer, sizeof buffer, static_cast<off_t>(written.size()))) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(file);
  ::unlink(path);
  // This local list hides the fixture's member of the same name, which receives nothing while the
  // writer is null.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < written.size();) {
    const std::size_t end = written.find('\n', start);
    lines.push_back(written.substr(start, end - start));
    start = end == std::string::npos ? written.size() : end + 1;
  }
  // A line break that got through would make more lines than there were calls.
  ASSERT_EQ(lines.size(), hostile.size()) << written;
  const auto entries = backend.recentEntries();
  ASSERT_EQ(entries.size(), hostile.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(" [com.pandrel.Pandrel:updates] notice update_found version="), std::string::npos) << lines[i];
    // The written line must equal the formatted ring entry, so both outputs carry the same escaped
    // text.
    EXPECT_EQ(lines[i], LogBackend::formatLine(entries[i]));
    // The byte is read as unsigned because, where char is signed, bytes of UTF-8 text would be
    // negative and fail the comparison.
    for (const unsigned char c : lines[i]) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "control byte " << int(c) << " in " << lines[i];
    // The bytes of these separators are all above 0x20 and pass the check above, so they are
    // searched for as whole sequences.
    EXPECT_EQ(lines[i].find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(lines[i].find("\xC2\x85"), std::string::npos);
  }
}

TEST(ComposeLogMessageTest, PublicTextIsEscapedAndOtherFormsAreUnchanged) {
  const auto compose = [](std::string_view format, std::string_view value) {
    LogValue text;
    text.kind = LogValueKind::text;
    text.text = value;
    return composeLogMessage(format, &text, 1);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\n", "a\\r\\n"},
      {"\t", "\\t"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31m", "\\x1B[31m"},
      {std::string("\0", 1), "\\x00"},
      {"\x7f", "\\x7F"},
      {"\xC2\x85", "\\u{0085}"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
      {"\xff\xC0\xAF", "\\xFF\\xC0\\xAF"},             // not UTF-8; an overlong "/"
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},             // a surrogate
      {"\xE2\x82", "\\xE2\\x82"},                       // cut short
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xAE", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xAE"},  // text stays text
  };
  for (const auto& [value, out] : cases) EXPECT_EQ(compose("v=%{public}s", value), "v=" + out) << out;
  // Private values and hashes are formed from the value as it is; they never carry its bytes.
  EXPECT_EQ(compose("v=%{private}s", "a\nb"), "v=<private>");
  EXPECT_EQ(compose("v=%{private,mask.hash}s", "a\nb").find('\n'), std::string::npos);
}

TEST(ComposeLogMessageTest, ConversionTable) {
  struct Case {
    std::string format;
    LogValue value;
    std::string out;
  };
  // The kind decides which field of a value is read, and for integers isUnsigned picks between the
  // signed and the unsigned one.
  LogValue text;
  text.kind = LogValueKind::text;
  text.text = "x";
  LogValue negative;
  negative.kind = LogValueKind::integer;
  negative.signedValue = -5;
  LogValue big;
  big.kind = LogValueKind::integer;
  big.isUnsigned = true;
  big.unsignedValue = 255;
  LogValue yes;
  yes.kind = LogValueKind::boolean;
  yes.boolean = true;
  // The rows pair options with value kinds: spaces inside the braces are ignored, unmarked text is
  // private but unmarked integers are public, and bool applied to an integer treats -5 as true
  // because it isn't zero.
  const Case cases[] = {
      {"a=%{public}s", text, "a=x"},
      {"a=%{ public }s", text, "a=x"},
      {"a=%{private}s", text, "a=<private>"},
      {"a=%s", text, "a=<private>"},
      {"a=%{public}ld", negative, "a=-5"},
      {"a=%{public}llu", big, "a=255"},
      {"a=%{public}x", big, "a=ff"},
      {"a=%{private}ld", negative, "a=<private>"},
      {"a=%ld", negative, "a=-5"},
      {"a=%{bool,public}d", yes, "a=true"},
      {"a=%{bool,public}d", negative, "a=true"},
      {"a=%{public}d%%", negative, "a=-5%"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeLogMessage(c.format, &c.value, 1), c.out) << c.format;
  // Two conversions but only one value: the second must print a placeholder and not read beyond
  // the array.
  EXPECT_EQ(composeLogMessage("a=%{public}s b=%{public}s", &text, 1), "a=x b=<missing>");
}

}  // namespace
}  // namespace pandrel
