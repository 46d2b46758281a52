// The crash reporter against the stand-in's crash endpoint over real sockets: what reaches the
// service, what stays in the outbox, and what bad files, records and DSNs do.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/crash/crash_dsn.h"
#include "core/crash/crash_reporter.h"
#include "core/crash/crash_signal_capture.h"
#include "core/log.h"
#include "devserver.h"
#include "runtime/atomic_file_test_support.h"

namespace pandrel::crash {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(CrashDSN, ParsesTheServiceAddress) {
  const auto local = CrashDSN::parse("http://abc123@127.0.0.1:8080/7");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->publicKey, "abc123");
  EXPECT_EQ(local->projectId, "7");
  EXPECT_EQ(local->storeURL, "http://127.0.0.1:8080/api/7/store/");
  EXPECT_EQ(local->authHeaderValue(), "key=abc123, client=pandrel-crash/1");
  EXPECT_EQ(CrashDSN::parse("https://k@crash.example/sub/42")->storeURL, "https://crash.example/sub/api/42/store/");

  for (const char* bad : {"", "not a dsn", "http://127.0.0.1/7", "ftp://k@host/7", "http://k:secret@host/7",
                          "http://k@host/", "http://k@host", "http://k@host/7?x=1", "http://k@host/7#f",
                          "http://k y@host/7", "http://k@host/7 8"}) {
    EXPECT_FALSE(CrashDSN::parse(bad)) << bad;
  }

  // Plain http only to this machine, as for the service and analytics: the key and the reports
  // never travel in clear beyond it.
  for (const char* local : {"http://k@localhost:9000/7", "HTTP://k@LOCALHOST/7", "http://k@127.0.0.1/7",
                            "http://k@127.8.9.10:1/7", "http://k@[::1]:9000/7", "https://k@10.0.0.1/7"}) {
    EXPECT_TRUE(CrashDSN::parse(local)) << local;
    EXPECT_FALSE(CrashDSN::isPlainHTTPBeyondThisMachine(local)) << local;
  }
  for (const char* remote : {"http://k@crash.example/7", "HTTP://k@Crash.Example:80/sub/7", "http://k@10.0.0.1/7",
                             "http://k@localhost.example/7", "http://k@128.0.0.1/7", "http://k@[::2]/7",
                             "http://k@0.0.0.0/7"}) {
    EXPECT_FALSE(CrashDSN::parse(remote)) << remote;
    EXPECT_TRUE(CrashDSN::isPlainHTTPBeyondThisMachine(remote)) << remote;
  }
}

TEST(CrashSignalCapture, ReadsOnlyWholeRecords) {
  const std::string whole =
      "PANDREL-CRASH-RECORD 1\nkind signal\nsignal 11\naddress 0x10\ntime 1765900000\nframe 0x4005d0\n"
      "frame 0x4005e0\nscope {\"tags\":{\"a\":\"b\"}}\nend\n";
  const auto record = CrashSignalCapture::parseRecord(whole);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, "signal");
  EXPECT_EQ(record->signal, 11);
  EXPECT_EQ(record->faultAddress, 0x10u);
  EXPECT_EQ(record->frames, (std::vector<std::uint64_t>{0x4005d0, 0x4005e0}));
  EXPECT_EQ(record->scope, json({{"tags", {{"a", "b"}}}}));

  const auto terminated = CrashSignalCapture::parseRecord(
      "PANDREL-CRASH-RECORD 1\nkind terminate\nsignal 6\nexception_type St13runtime_error\n"
      "exception_what disk full\nscope {broken\nend\n");
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->exceptionType, "std::runtime_error");
  EXPECT_EQ(terminated->exceptionMessage, "disk full");
  EXPECT_FALSE(terminated->scope);  // an unreadable scope is left out, the crash is not

  for (const std::string& bad : {whole.substr(0, whole.size() - 5), std::string("{\"event_id\": 1}"),
                                std::string("PANDREL-CRASH-RECORD 2\nkind signal\nsignal 11\nend\n"),
                                std::string("PANDREL-CRASH-RECORD 1\nkind signal\nsignal 99\nend\n"),
                                std::string("PANDREL-CRASH-RECORD 1\nkind other\nsignal 11\nend\n"), std::string()}) {
    EXPECT_FALSE(CrashSignalCapture::parseRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace pandrel::crash

// A sanitizer build's allocation hooks (none in a plain build): they see every allocation, the C
// library's own included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace pandrel::crash {
namespace {

volatile sig_atomic_t gWatchAllocations = 0;
int gAllocationReport = -1;

void onAllocation(const volatile void*, std::size_t) {
  if (gWatchAllocations) (void)!::write(gAllocationReport, "allocation\n", 11);
}

TEST(CrashSignalCapture, TheSignalHandlerWritesTheRecordWithoutAllocating) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "needs a sanitizer build's hooks";
  char pattern[] = "/tmp/pandrel-crash-handler.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path record = std::filesystem::path(pattern) / "crash.record";
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    gAllocationReport = channel[1];
    if (!CrashSignalCapture::install(record, false)) ::_exit(2);
    __sanitizer_install_malloc_and_free_hooks(onAllocation, nullptr);
    // From here on the process may only do what a signal handler may: the stack walk's library was
    // loaded by install(), not by the handler.
    gWatchAllocations = 1;
    ::raise(SIGSEGV);
    ::_exit(3);
  }
  ::close(channel[1]);
  std::string allocations;
  char buffer[256];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) allocations.append(buffer, std::size_t(n));
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(allocations, "");

  std::ifstream file(record, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto written = CrashSignalCapture::parseRecord(bytes);
  ASSERT_TRUE(written) << bytes;
  EXPECT_EQ(written->kind, "signal");
  EXPECT_EQ(written->signal, SIGSEGV);
  EXPECT_FALSE(written->frames.empty());
  std::filesystem::remove_all(pattern);
}

CrashBreadcrumb breadcrumb(std::string category) {
  CrashBreadcrumb made;
  made.category = std::move(category);
  return made;
}

class CrashReporterTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-crash-reporter.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    devserver::DevServerOptions options;
    options.dataFolder = dir_ / "server";
    options.control = true;
    server_ = std::make_unique<devserver::DevServer>(options);
    server_->start();
    LogBackend::shared().setWriter([this](std::string_view line) {
      std::lock_guard lock(linesMutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    reporter_.reset();
    LogBackend::shared().setWriter(nullptr);
    server_->stop();
    std::filesystem::remove_all(dir_);
  }

  std::string dsn() const { return "http://key9@127.0.0.1:" + std::to_string(server_->port()) + "/3"; }
  std::filesystem::path folder() const { return dir_ / "crash"; }

  CrashReporterOptions options(std::string dsn) {
    CrashReporterOptions options;
    options.dsn = std::move(dsn);
    options.releaseName = "com.pandrel.Pandrel@1.0+1";
    options.folder = folder();
    options.installCrashHandlers = false;
    options.maxBreadcrumbs = 30;
    return options;
  }
  CrashReporter& start(CrashReporterOptions options) {
    reporter_ = std::make_unique<CrashReporter>();
    EXPECT_TRUE(reporter_->start(std::move(options)));
    return *reporter_;
  }

  json events() {
    httplib::Client client("127.0.0.1", server_->port());
    auto response = client.Get("/_control/crash/events");
    return response ? json::parse(response->body)["events"] : json::array();
  }
  std::size_t waiting() const {
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder() / "outbox", ignored)) {
      if (entry.path().filename().string().front() != '.') ++count;
    }
    return count;
  }
  std::size_t linesWith(std::string_view text) {
    std::lock_guard lock(linesMutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
  }
  void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<CrashReporter> reporter_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(CrashReporterTest, CapturedEventsCarryTheScopeAndPassTheHook) {
  auto opts = options(dsn());
  opts.initialScope = [](CrashScope& scope) { scope.setTag("app_build", "1"); };
  opts.beforeSend = [](CrashEvent event) {
    event.tags["seen_by_hook"] = "yes";
    return std::optional(std::move(event));
  };
  opts.beforeBreadcrumb = [](CrashBreadcrumb breadcrumb) -> std::optional<CrashBreadcrumb> {
    if (breadcrumb.category == "secret") return std::nullopt;
    return breadcrumb;
  };
  CrashReporter& reporter = start(std::move(opts));
  reporter.configureScope([](CrashScope& scope) { scope.setUser(CrashUser::withId("u1")); });
  reporter.addBreadcrumb(breadcrumb("secret"));
  CrashBreadcrumb kept;
  kept.category = "sync";
  kept.data["stage"] = "prepare";
  reporter.addBreadcrumb(kept);
  const auto id = reporter.captureMessage("hello", CrashLevel::warning);
  ASSERT_TRUE(id);
  ASSERT_TRUE(reporter.flush(20s));

  const json stored = events();
  ASSERT_EQ(stored.size(), 1u);
  const json event = stored[0]["event"];
  EXPECT_EQ(stored[0]["publicKey"], "key9");
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["release"], "com.pandrel.Pandrel@1.0+1");
  EXPECT_EQ(event["tags"], json({{"app_build", "1"}, {"seen_by_hook", "yes"}}));
  EXPECT_EQ(event["user"], json({{"id", "u1"}}));
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"], json({{"stage", "prepare"}}));
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(CrashReporterTest, StoringAnEventRemovesWhatAProcessKilledMidWriteLeftInTheOutbox) {
  const auto outbox = folder() / "outbox";
  std::filesystem::create_directories(outbox);
  const auto abandoned =
      runtime::plantAbandonedTemporary(outbox / "0000000000000001-00000000000000000000000000000001.json");
  start(options(dsn()));
  ASSERT_TRUE(reporter_->captureMessage("after the crash", CrashLevel::info));
  ASSERT_TRUE(reporter_->flush(20s));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outbox), {}), 0);
}

TEST_F(CrashReporterTest, UnreadableOutboxFilesAreDroppedAndTheRestSent) {
  const auto outbox = folder() / "outbox";
  write(outbox / "0000000000000001-00000000000000000000000000000001.json", "{\"event_id\": \"0000000000");
  write(outbox / "0000000000000002-notes.txt", "not an event at all");
  write(outbox / "0000000000000003-00000000000000000000000000000003.json",
        "{\"event_id\": \"00000000000000000000000000000003\", \"timestamp\": 1, \"level\": \"error\"}");
  start(options(dsn()));
  ASSERT_TRUE(reporter_->flush(20s));
  const json stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["event"]["event_id"], "00000000000000000000000000000003");
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(linesWith("crash_report_dropped reason=unreadable"), 2u);
}

TEST_F(CrashReporterTest, AnUnreadableCrashRecordIsDroppedWithALogLine) {
  write(folder() / "crash.record", "PANDREL-CRASH-RECORD 1\nkind signal\nsig");
  start(options(dsn()));
  EXPECT_FALSE(reporter_->crashedLastRun());
  EXPECT_FALSE(std::filesystem::exists(folder() / "crash.record"));
  EXPECT_EQ(linesWith("crash_record_unreadable"), 1u);
  ASSERT_TRUE(reporter_->flush(20s));
  EXPECT_EQ(events().size(), 0u);
}

TEST_F(CrashReporterTest, AWholeCrashRecordBecomesAFatalEventWithTheLastRunsScope) {
  write(folder() / "crash.record",
        "PANDREL-CRASH-RECORD 1\nkind signal\nsignal 7\ntime 1765900000\nframe 0x4005d0\nscope "
        "{\"tags\":{\"account_id\":\"u7\"},\"breadcrumbs\":[{\"timestamp\":1765899999,\"category\":\"sync\"}],"
        "\"release\":\"com.pandrel.Pandrel@0.9+1\"}\nend\n");
  start(options(dsn()));
  EXPECT_TRUE(reporter_->crashedLastRun());
  ASSERT_TRUE(reporter_->flush(20s));
  const json stored = events();
  ASSERT_EQ(stored.size(), 1u);
  const json event = stored[0]["event"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "com.pandrel.Pandrel@0.9+1");
  EXPECT_EQ(event["timestamp"], 1765900000.0);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGBUS");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "Bus error");
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"][0]["instruction_addr"], "0x4005d0");
  EXPECT_EQ(event["tags"], json({{"account_id", "u7"}}));
  EXPECT_EQ(event["breadcrumbs"]["values"].size(), 1u);
}

TEST_F(CrashReporterTest, MissingOrMalformedDSNSendsNothingAndSaysSoOnce) {
  for (const char* bad : {"", "https://no-key.example/1", "http://k@crash.example/1"}) {
    CrashReporter reporter;
    ASSERT_TRUE(reporter.start(options(bad)));
    EXPECT_FALSE(reporter.start(options(dsn())));  // a second start changes nothing
    EXPECT_FALSE(reporter.isEnabled());
    EXPECT_FALSE(reporter.captureMessage("nothing"));
    reporter.addBreadcrumb(breadcrumb("sync"));
    EXPECT_EQ(reporter.scope().breadcrumbs().size(), 1u);  // the scope still works
  }
  EXPECT_EQ(linesWith("crash_reporting_disabled reason=no_dsn"), 1u);
  EXPECT_EQ(linesWith("crash_reporting_disabled reason=malformed_dsn"), 1u);
  EXPECT_EQ(linesWith("crash_reporting_disabled reason=insecure_dsn"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(events().size(), 0u);
}

TEST_F(CrashReporterTest, ADroppedConnectionKeepsTheEventForTheNextRound) {
  devserver::Fault drop;
  drop.kind = devserver::Fault::Kind::drop;
  drop.path = "/api/3/store/";
  // Every connection is dropped until the rule is cleared: libcurl itself sends a request once more
  // when a connection it reused dies before answering, and that resend must fail too.
  server_->faults().add(drop);
  CrashReporter& reporter = start(options(dsn()));
  // The round the start asks for ends first, or it could take "first" along with the round the
  // capture asks for, and both would fail.
  ASSERT_TRUE(reporter.flush(20s));
  reporter.captureMessage("first");
  ASSERT_TRUE(reporter.flush(20s));
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(waiting(), 1u);
  EXPECT_EQ(linesWith("crash_report_send_failed"), 1u);
  server_->faults().clear();

  reporter.captureMessage("second");
  ASSERT_TRUE(reporter.flush(20s));
  const json stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["event"]["message"]["formatted"], "first");
  EXPECT_EQ(stored[1]["event"]["message"]["formatted"], "second");
}

TEST_F(CrashReporterTest, TransactionsAreSentWithTheirSpans) {
  auto opts = options(dsn());
  opts.tracesSampleRate = 1.0;
  opts.beforeSend = [](CrashEvent) -> std::optional<CrashEvent> {
    ADD_FAILURE() << "transactions do not pass the before-send hook";
    return std::nullopt;
  };
  CrashReporter& reporter = start(std::move(opts));
  auto transaction = reporter.startTransaction("sync.bootstrap", "sync");
  EXPECT_EQ(transaction->traceId().size(), 32u);
  transaction->setTag("journey_session", "0123456789abcdef");
  auto prepare = transaction->startChild("prepare");
  prepare->setData("message_count", 120);
  prepare->finish();
  auto upload = transaction->startChild("upload_parts");
  upload->setData("payload_bytes", 4096);
  upload->finish(SpanStatus::internalError);
  upload->setData("late", 1);  // ignored once finished
  auto finalize = transaction->startChild("finalize");
  const auto previousLevel = LogBackend::shared().minimumLevel();
  LogBackend::shared().setMinimumLevel(LogLevel::debug);
  LogBackend::shared().clearRing();
  transaction->finish(SpanStatus::internalError);
  transaction->finish(SpanStatus::ok);  // only the first finish counts
  ASSERT_TRUE(reporter.flush(20s));
  // What went is named as what it is: a performance record, no crash report.
  std::vector<std::string> sentLines;
  for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
    if (entry.message.find("_sent ") != std::string::npos) sentLines.push_back(entry.message);
  }
  LogBackend::shared().setMinimumLevel(previousLevel);
  EXPECT_EQ(sentLines, std::vector<std::string>{"performance_records_sent count=1"});

  const json stored = events();
  ASSERT_EQ(stored.size(), 1u);
  const json sent = stored[0]["event"];
  EXPECT_EQ(sent["type"], "transaction");
  EXPECT_EQ(sent["transaction"], "sync.bootstrap");
  EXPECT_EQ(sent["release"], "com.pandrel.Pandrel@1.0+1");
  EXPECT_EQ(sent["contexts"]["trace"]["op"], "sync");
  EXPECT_EQ(sent["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(sent["contexts"]["trace"]["trace_id"], transaction->traceId());
  EXPECT_EQ(sent["tags"], json({{"journey_session", "0123456789abcdef"}}));
  const json& spans = sent["spans"];
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["op"], "prepare");
  EXPECT_FALSE(spans[0].contains("status"));
  EXPECT_EQ(spans[0]["data"], json({{"message_count", 120}}));
  EXPECT_EQ(spans[0]["parent_span_id"], transaction->spanId());
  EXPECT_EQ(spans[1]["status"], "internal_error");
  EXPECT_EQ(spans[1]["data"], json({{"payload_bytes", 4096}}));
  EXPECT_EQ(spans[2]["op"], "finalize");
  EXPECT_EQ(spans[2]["status"], "deadline_exceeded");

  // Without a sample rate no transaction leaves.
  CrashReporter unsampled;
  auto quiet = options(dsn());
  quiet.folder = dir_ / "crash-unsampled";
  unsampled.start(std::move(quiet));
  unsampled.startTransaction("sync.bootstrap", "sync")->finish(SpanStatus::ok);
  ASSERT_TRUE(unsampled.flush(20s));
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace pandrel::crash
