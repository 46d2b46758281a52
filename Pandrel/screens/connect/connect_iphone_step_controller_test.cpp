// The connect-iPhone step's controller in virtual time over a scripted pairing view model: its phases,
// the expired-code refresh, the QR payload's tasks, the confirmation, the normalised phone name and
// e-mail, and what the caption and footer show in each state. The QR payload is made on a queue of
// its own the test runs, so results can arrive late.
#include "connect_iphone_step_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/manual_queue.h"
#include "scripted_connect_iphone_pairing.h"

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using Action = ConnectIPhoneAction;
using Phase = ConnectIPhonePhase;
using Visual = ConnectIPhoneVisual;
using testing::ScriptedConnectIPhonePairing;

// The two links differ in code, token and secret, so a plain equality check tells which pairing's
// link or payload is on show.
constexpr const char* kLinkA = "https://link.pandrel.example/p/K7QF2M#t=token-a&s=secret-a";
constexpr const char* kLinkB = "https://link.pandrel.example/p/ZZ99XX#t=token-b&s=secret-b";

// Each test drives the controller by changing the scripted pairing's state and then draining the
// queues by hand, so nothing happens between two lines of a test unless a queue is run.
class ConnectIPhoneStepControllerTest : public ::testing::Test {
 protected:
  // Builds a controller that has not appeared yet. It takes whatever `pairing` holds at the time
  // of the call, which lets the table tests swap in a fresh one for each case before calling this
  // or ready(). The callbacks capture the fixture, so a controller must not outlive it.
  std::shared_ptr<ConnectIPhoneStepController> make(bool showsInterruptedSetup = false) {
    ConnectIPhoneStepController::Dependencies d;
    d.pairing = pairing;
    d.mainQueue = main;
    d.background = worker;
    // Replaces the real QR encoder: it notes the link and uses it as the payload's key, so a test
    // can tell which link a payload was made for, and how often one was made.
    d.makePayload = [this](const std::string& url) -> std::optional<QRCodeAssemblyPayload> {
      madeFor.push_back(url);
      QRCodeAssemblyPayload payload;
      payload.assemblyKey = QString::fromStdString(url);
      return payload;
    };
    d.showsInterruptedSetup = showsInterruptedSetup;
    d.onBack = [this] { ++backs; };
    // A nullopt entry is a sync asked for without a device, while no entry at all means that no
    // sync was asked for. The tests rely on that difference.
    d.onStartSync = [this](std::optional<std::string> target) { syncs.push_back(std::move(target)); };
    d.onChange = [this] { ++changes; };
    return ConnectIPhoneStepController::create(std::move(d));
  }
  // The order follows a QR payload's round trip: the main queue delivers the state and hands out
  // the work, the worker makes the payload, and the main queue then takes the result back. Without
  // the last pass the payload would never reach the controller.
  void run() {
    main->runUntilIdle();
    worker->runUntilIdle();
    main->runUntilIdle();
  }
  // Moves only the main queue's clock, then drains both queues, so a wait that has become due
  // fires before this returns.
  void advance(runtime::Duration by) {
    clock->advance(by);
    run();
  }
  // Appeared, with the first code's link shown (and its QR payload made).
  std::shared_ptr<ConnectIPhoneStepController> ready(const char* link = kLinkA) {
    // Leaves the pairing with one start already counted, so tests built on this expect 2 after one
    // more pairing, not 1.
    auto step = make();
    step->appear();
    pairing->publishCode("K7QF2M", link);
    run();
    return step;
  }
  // The refresh hangs on this exact message. Another text, such as "Network is down", is treated
  // as an ordinary error. Only the main queue runs, so work waiting on the worker stays there.
  void expire() {
    pairing->set([](ConnectIPhonePairingState& s) { s.errorMessage = "Pairing session expired"; });
    main->runUntilIdle();
  }
  // Changes the error message and nothing else in the state; nullopt withdraws it.
  void report(std::optional<std::string> message) {
    pairing->set([&](ConnectIPhonePairingState& s) { s.errorMessage = std::move(message); });
    main->runUntilIdle();
  }

  // The declaration order matters: members are initialised from top to bottom, the main queue
  // takes the clock and the pairing takes the main queue. Moving one above what it depends on
  // would hand it a null pointer.
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main = std::make_shared<runtime::ManualQueue>(clock);
  // On a clock of its own, so that running the main queue leaves it alone.
  std::shared_ptr<runtime::ManualQueue> worker =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "worker");
  std::shared_ptr<ScriptedConnectIPhonePairing> pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
  std::vector<std::string> madeFor;
  std::vector<std::optional<std::string>> syncs;
  int backs = 0;
  int changes = 0;
};

// ---- Phases ----

TEST_F(ConnectIPhoneStepControllerTest, AnInterruptedSetupAsksForNoCodeUntilReconnectAndASecondPressDoesNothing) {
  auto step = make(true);
  step->appear();
  run();
  EXPECT_EQ(step->phase(), Phase::interruptedSetup);
  EXPECT_EQ(step->visual(), Visual::interruptedSetup);
  EXPECT_EQ(step->caption().title, "Setup didn’t finish");
  // Draining the queues first makes this zero meaningful: no request is left waiting to run.
  EXPECT_EQ(pairing->starts, 0);

  // The checks below follow without running a queue, so the start and the change of phase have to
  // happen inside perform() itself.
  step->perform(Action::reconnectIPhone);
  EXPECT_EQ(pairing->starts, 1);
  EXPECT_EQ(step->phase(), Phase::pairingLoading);
  EXPECT_DOUBLE_EQ(step->phaseAnimationSeconds(), 0.28);
  // Once the phase has left interruptedSetup, both a second press and another appear() must be
  // harmless. Either one starting a pairing would make the count 2.
  step->perform(Action::reconnectIPhone);
  step->appear();
  run();
  EXPECT_EQ(pairing->starts, 1);
}

TEST_F(ConnectIPhoneStepControllerTest, StartFullSyncSyncsWithoutADeviceAndLeavesThePairingAlone) {
  auto step = make(true);
  step->appear();
  step->perform(Action::startFullSync);
  run();
  // The size is checked first because an empty list would mean no sync, whereas one nullopt entry
  // means a sync with no target device.
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0], std::nullopt);
  EXPECT_EQ(pairing->starts, 0);
  // Starting a pairing cancels the polling once itself, so zero here also rules out a start that
  // was begun and then dropped.
  EXPECT_EQ(pairing->pollingCancels, 0);
  EXPECT_EQ(pairing->confirmations, 0);
  EXPECT_EQ(step->phase(), Phase::interruptedSetup);
}

TEST_F(ConnectIPhoneStepControllerTest, AppearingAsksForOneCodeAndTheCodesLinkMovesTheScreenToTheQRCode) {
  auto step = make();
  step->appear();
  // The screen can be told twice that it has appeared; the second call must not replace the code
  // already asked for.
  step->appear();
  EXPECT_EQ(pairing->starts, 1);
  EXPECT_EQ(step->phase(), Phase::pairingLoading);

  // A code without a link (no confirmation token yet) changes nothing.
  pairing->publishCode("K7QF2M", std::nullopt);
  run();
  EXPECT_EQ(step->phase(), Phase::pairingLoading);

  // It is the link that moves the phase on: the earlier code came without one and left the screen
  // loading.
  pairing->publishCode("K7QF2N", kLinkA);
  run();
  EXPECT_EQ(step->phase(), Phase::pairingReady);
  EXPECT_DOUBLE_EQ(step->phaseAnimationSeconds(), 0.24);
  EXPECT_EQ(step->generatedPairingURLString(), kLinkA);
  ASSERT_TRUE(step->pairingQRCodePayload());
  EXPECT_EQ(step->pairingQRCodePayload()->assemblyKey, kLinkA);
  // run() has taken the payload through the worker and back, so the task has been finished and
  // cleared by now.
  EXPECT_FALSE(step->hasPairingQRCodePayloadTask());
  EXPECT_EQ(step->visual(), Visual::qrCard);
}

TEST_F(ConnectIPhoneStepControllerTest, ANewCodeWhileTheCodeIsShownChangesNothing) {
  auto step = ready();
  ASSERT_EQ(madeFor.size(), 1u);
  // While a code is on show, a different one is ignored, link and payload alike. The shown link is
  // given up only when a new pairing starts, as the expiry tests below check.
  pairing->publishCode("ZZ99XX", kLinkB);
  run();
  EXPECT_EQ(step->generatedPairingURLString(), kLinkA);
  EXPECT_EQ(step->pairingQRCodePayload()->assemblyKey, kLinkA);
  EXPECT_EQ(madeFor.size(), 1u);
  EXPECT_EQ(pairing->starts, 1);
}

TEST_F(ConnectIPhoneStepControllerTest, BackStopsThePairingWorkThenLeaves) {
  auto step = ready();
  // Puts a refresh on the clock first, so that Back has something to cancel.
  expire();
  step->perform(Action::back);
  EXPECT_EQ(backs, 1);
  EXPECT_FALSE(step->hasPairingRefreshTask());
  EXPECT_EQ(pairing->pollingCancels, 2);  // the first start's, and Back's
  // One second is longer than the 650 ms wait, so a refresh that had survived Back would have
  // raised the count to 2.
  advance(1s);
  EXPECT_EQ(pairing->starts, 1);
}

// ---- The expired code ----

TEST_F(ConnectIPhoneStepControllerTest, TwoExpiryReportsWithinTheWaitMakeOneRefresh) {
  // The wait is 650 ms from the first report. The second report comes at 300 ms and must neither
  // restart the wait nor add another: at 300 + 349 = 649 ms there is still one start, and at 650
  // ms there are two. A restarted wait would fire only at 950 ms.
  auto step = ready();
  expire();
  EXPECT_TRUE(step->isRefreshingExpiredPairing());
  EXPECT_EQ(step->caption().status, "Refreshing pairing code...");
  advance(300ms);
  // A different message in between makes the following expiry a real change of the state, not the
  // same value set again.
  report("Network is down");
  expire();
  advance(349ms);
  EXPECT_EQ(pairing->starts, 1);
  advance(1ms);
  EXPECT_EQ(pairing->starts, 2);
  EXPECT_EQ(step->phase(), Phase::pairingLoading);
  EXPECT_FALSE(step->isRefreshingExpiredPairing());
  // The old link and its payload go as soon as the new pairing starts, so an expired code cannot
  // be scanned while the next one loads.
  EXPECT_FALSE(step->generatedPairingURLString());
  EXPECT_FALSE(step->pairingQRCodePayload());
  // Runs well past 950 ms, where a second wait begun by the second report would have ended.
  advance(2s);
  EXPECT_EQ(pairing->starts, 2);

  // The new code is shown again; a new expiry starts a new refresh.
  pairing->publishCode("ZZ99XX", kLinkB);
  run();
  EXPECT_EQ(step->generatedPairingURLString(), kLinkB);
  EXPECT_EQ(step->caption().status, "Waiting for your iPhone");
  // Clearing the message first makes sure that the next expiry arrives as a fresh report.
  report(std::nullopt);
  expire();
  advance(650ms);
  EXPECT_EQ(pairing->starts, 3);
}

TEST_F(ConnectIPhoneStepControllerTest, LeavingDuringTheWaitRequestsNoCode) {
  auto step = ready();
  expire();
  // Leaves at 200 ms of the 650 ms wait; the two seconds that follow cover the rest of it.
  advance(200ms);
  step->disappear();
  advance(2s);
  EXPECT_EQ(pairing->starts, 1);
  EXPECT_FALSE(step->hasPairingRefreshTask());
}

// Both buttons must take over from the pending refresh. The count goes from 1 to 2 at the press,
// and would reach 3 at 650 ms if the wait were still alive.
TEST_F(ConnectIPhoneStepControllerTest, StartAgainOrTryAgainDuringTheWaitCancelsItAndStartsExactlyOnePairing) {
  for (const Action action : {Action::startAgain, Action::tryAgain}) {
    // A fresh pairing for each action, because the counts below begin from its first start.
    pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
    auto step = ready();
    expire();
    advance(300ms);
    step->perform(action);
    EXPECT_EQ(pairing->starts, 2);
    EXPECT_FALSE(step->hasPairingRefreshTask());
    advance(2s);
    EXPECT_EQ(pairing->starts, 2) << static_cast<int>(action);
  }
}

// The message is looked at again when the wait ends, and a code is requested only if it still
// reports the expiry. The change comes at 300 ms and the check at 650 ms, so the 400 ms advanced
// below, to 700 ms in all, passes it.
TEST_F(ConnectIPhoneStepControllerTest, AReportWithdrawnInTimeReturnsToWaiting) {
  struct Case {
    const char* name;
    std::optional<std::string> then;
    // Clearing the message brings the waiting text back at once, while a different error leaves
    // the refreshing text up until the wait ends.
    std::optional<QString> statusBeforeTheCheck;
  };
  const Case cases[] = {
      {"cleared", std::nullopt, "Waiting for your iPhone"},
      {"replaced", "Network is down", "Refreshing pairing code..."},
  };
  for (const Case& c : cases) {
    pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
    auto step = ready();
    expire();
    advance(300ms);
    report(c.then);
    EXPECT_EQ(step->caption().status, c.statusBeforeTheCheck) << c.name;
    advance(400ms);
    EXPECT_EQ(pairing->starts, 1) << c.name;
    EXPECT_FALSE(step->isRefreshingExpiredPairing()) << c.name;
    EXPECT_FALSE(step->hasPairingRefreshTask()) << c.name;
    EXPECT_EQ(step->caption().status, "Waiting for your iPhone") << c.name;
    // The error that replaced the expiry is not lost: it stays in the caption once the refresh has
    // been called off.
    EXPECT_EQ(step->caption().error, c.then ? std::optional<QString>(QString::fromStdString(*c.then)) : std::nullopt);
  }
}

// The automatic refresh belongs to the phase in which a code is shown. While one is still loading,
// the same message is an ordinary failure and the user is offered the retry, so a failing start
// cannot loop by itself.
TEST_F(ConnectIPhoneStepControllerTest, AnExpiryReportWhileWaitingForACodeIsShownNotRefreshed) {
  auto step = make();
  step->appear();
  expire();
  advance(1s);
  EXPECT_FALSE(step->isRefreshingExpiredPairing());
  EXPECT_EQ(pairing->starts, 1);
  EXPECT_EQ(step->caption().error, "Pairing session expired");
  ASSERT_TRUE(step->footer().trailing);
  EXPECT_EQ(step->footer().trailing->title, "Try Again");
}

// ---- The QR code ----

TEST_F(ConnectIPhoneStepControllerTest, AStaleQRResultNeverShows) {
  auto step = make();
  step->appear();
  pairing->publishCode("K7QF2M", kLinkA);
  // Running the main queue alone leaves the job for link A waiting on the worker, which is how its
  // result comes to be late.
  main->runUntilIdle();  // link A's payload is being made
  ASSERT_TRUE(step->hasPairingQRCodePayloadTask());

  // A new pairing before it is done, and the new link's payload.
  step->perform(Action::tryAgain);
  pairing->publishCode("ZZ99XX", kLinkB);
  main->runUntilIdle();
  // Whatever the worker still does for link A, only link B's payload may be on show afterwards.
  run();
  ASSERT_TRUE(step->pairingQRCodePayload());
  EXPECT_EQ(step->pairingQRCodePayload()->assemblyKey, kLinkB);

  // A payload made for another link than the one shown is dropped when it comes back.
  step->preparePairingQRCode(kLinkA);
  // Preparing a code drops the current payload at once, before the worker has run.
  EXPECT_FALSE(step->pairingQRCodePayload());
  run();
  EXPECT_FALSE(step->pairingQRCodePayload());
  // A dropped result does not clear the task, so this flag alone does not tell whether work is
  // still going on.
  EXPECT_TRUE(step->hasPairingQRCodePayloadTask());
  // Proves that the job for link A did run, so the payload is missing because its result was
  // refused and not because it was never made.
  EXPECT_EQ(madeFor.back(), kLinkA);
}

TEST_F(ConnectIPhoneStepControllerTest, ALinkThatIsNoURLKeepsTheLoadingSquaresAndNoShareButton) {
  // The space inside the code makes this an invalid URL. The phase still moves on because a link
  // has arrived, but the link is refused before any work reaches the worker, and the footer does
  // not offer it for sharing.
  auto step = ready("https://link.pandrel.example/p/K7 QF2M");
  EXPECT_EQ(step->phase(), Phase::pairingReady);
  EXPECT_EQ(step->visual(), Visual::qrCard);
  EXPECT_FALSE(step->pairingQRCodePayload());
  EXPECT_FALSE(step->hasPairingQRCodePayloadTask());
  EXPECT_TRUE(madeFor.empty());
  EXPECT_FALSE(step->footer().shareURL);
  EXPECT_FALSE(step->footer().trailing);
}

TEST_F(ConnectIPhoneStepControllerTest, ThePayloadOfARealLinkIsItsQRCodeCutIntoTiles) {
  // Calls the real encoder and not the fixture's replacement, so this is the test that notices a
  // change in the image or in the tiling.
  const auto payload = makePairingQRCodePayload(kLinkA);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->assemblyKey, kLinkA);
  EXPECT_FALSE(payload->qrImage.isNull());
  EXPECT_EQ(payload->qrImage.width() % 12, 0);  // 12 pixels a module
  EXPECT_EQ(payload->tiles.size(), 64u);
  // The largest QR code can hold 2000 bytes at the lower error-correction levels but not at the
  // two highest, so this expectation also depends on the level or size limit the encoder uses.
  EXPECT_FALSE(makePairingQRCodePayload(std::string(2000, 'a')));  // beyond a code's capacity
}

// ---- The confirmation ----

TEST_F(ConnectIPhoneStepControllerTest, ASuccessfulConfirmationStartsTheSyncWithThePhonesDeviceOnly) {
  struct Case {
    const char* name;
    bool paired;
    std::optional<std::string> deviceId;
    std::vector<std::optional<std::string>> syncs;
  };
  const Case cases[] = {
      {"paired with an id", true, "ios-device-1", {"ios-device-1"}},
      {"paired without an id", true, std::nullopt, {}},
      {"failed", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
    // The list belongs to the fixture and outlives each round of the loop, so the previous case's
    // sync has to be removed.
    syncs.clear();
    auto step = ready();
    pairing->claim("Test iPhone", "ada@example.com");
    run();
    step->perform(Action::confirmAndStartSync);
    EXPECT_EQ(pairing->confirmations, 1);
    // The outcome goes into the state before the confirmation is finished, so that it is there to
    // be read when the completion runs.
    pairing->set([&](ConnectIPhonePairingState& s) {
      s.isPaired = c.paired;
      s.pairedIPhoneDeviceId = c.deviceId;
      s.confirmationError = c.paired ? std::nullopt : std::optional<std::string>("Failed to confirm pairing: no");
    });
    pairing->finishConfirmation();
    run();
    EXPECT_EQ(syncs, c.syncs) << c.name;
    if (c.paired) {
      EXPECT_EQ(step->visual(), Visual::paired) << c.name;
      EXPECT_EQ(step->caption().title, "Paired Successfully") << c.name;
      EXPECT_EQ(step->caption().status, "Starting sync...") << c.name;
      // Once paired there is nothing left to press: no Back, no main button and no link to share.
      EXPECT_EQ(step->footer(), ConnectIPhoneFooter{}) << c.name;
    } else {
      EXPECT_EQ(step->caption().error, "Failed to confirm pairing: no") << c.name;
    }
  }
}

TEST_F(ConnectIPhoneStepControllerTest, StartingAPairingNeverCancelsARunningConfirmation) {
  auto step = ready();
  pairing->claim("Test iPhone", std::nullopt);
  run();
  step->perform(Action::confirmAndStartSync);
  // Starting over replaces the code but has to leave the running confirmation alone, because the
  // phone may already be paired by it. Its late success still starts the sync, with the phone's
  // id.
  step->perform(Action::startAgain);
  EXPECT_EQ(pairing->starts, 2);
  EXPECT_EQ(pairing->runningConfirmations(), 1u);
  pairing->set([](ConnectIPhonePairingState& s) {
    s.isPaired = true;
    s.pairedIPhoneDeviceId = "ios-device-1";
  });
  pairing->finishConfirmation();
  run();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0], "ios-device-1");
}

TEST_F(ConnectIPhoneStepControllerTest, AConfirmationEndingAfterTheScreenIsGoneCallsNothing) {
  auto step = ready();
  pairing->claim("Test iPhone", std::nullopt);
  run();
  step->perform(Action::confirmAndStartSync);
  step->disappear();
  // Gives up the test's own reference while the confirmation is still running, so its completion
  // arrives after the screen has let go of the controller.
  step.reset();
  pairing->set([](ConnectIPhonePairingState& s) {
    s.isPaired = true;
    s.pairedIPhoneDeviceId = "ios-device-1";
  });
  pairing->finishConfirmation();
  run();
  EXPECT_TRUE(syncs.empty());
}

// ---- Texts ----

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A missing name becomes "iPhone", but a name that is present and blank becomes empty. For the
// e-mail, missing and blank both end as nullopt.
TEST(NormalizedPairingDevice, NamesAndEMailsFromThePhoneAreNormalised) {
  const std::string huge(10 * 1024, 'x');
  struct Case {
    std::optional<std::string> name, email;
    QString shownName;
    std::optional<QString> shownEmail;
  };
  // Each run of white space, line breaks included, becomes one space and the ends are trimmed: "
  // Ada's \n\t iPhone\r\n" gives "Ada's iPhone". Control characters are removed singly, so the
  // escape sequence in "Ada\x07\x1b[31m" loses its escape byte and keeps the printable "[31m". The
  // limit of 80 is inclusive: 80 letters stay whole without the mark. It counts characters and not
  // QString units, since 80 of the emoji take 160 units.
  const Case cases[] = {
      {"Test iPhone", "ada@example.com", "Test iPhone", "ada@example.com"},
      {std::nullopt, std::nullopt, "iPhone", std::nullopt},
      {"  Ada's \n\t iPhone\r\n", " \n ada@example.com\t", "Ada's iPhone", "ada@example.com"},
      {"Ada\u2028\u00a0\u3000iPhone", "", "Ada iPhone", std::nullopt},
      {" \n\t ", " \n ", "", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
      // Bidirectional overrides and isolates, and other invisible controls, are dropped.
      {"\u202Eenohpi\u202C Ada\u2066\u200F", "\u202Emoc.elpmaxe@ada", "enohpi Ada", "moc.elpmaxe@ada"},
      {"Ada\x07\x1b[31m", "a\x01@b.c", "Ada[31m", "a@b.c"},
      // As every name the screens show: zero-width spaces, soft hyphens and byte-order marks too.
      {"Ada\u200B's\u00AD iPhone\uFEFF", "ada@\u2060example.com", "Ada's iPhone", "ada@example.com"},
      // Emoji sequences stay whole.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467 iPhone", std::nullopt,
       QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467 iPhone"), std::nullopt},
      // A huge value is cut to 80 characters and the mark.
      {huge, huge, QString(80, 'x') + QStringLiteral("…"), QString(80, 'x') + QStringLiteral("…")},
      {std::string(80, 'y'), std::nullopt, QString(80, 'y'), std::nullopt},
      // The cut falls between characters, never inside one.
      {repeated("\U0001F600", 100), std::nullopt, QString::fromStdString(repeated("\U0001F600", 80)) + QStringLiteral("…"),
       std::nullopt},
      // Bytes that are no UTF-8 show as replacement characters.
      {"\xff\xfe iPhone", "\xc3", QStringLiteral("\uFFFD\uFFFD iPhone"), QStringLiteral("\uFFFD")},
  };
  for (const Case& c : cases) {
    const auto shown = normalizedPairingDevice(c.name, c.email);
    // The label is cut to 40 bytes so that a failure with the 10 KiB value stays readable.
    EXPECT_EQ(shown.name, c.shownName) << c.name.value_or("(none)").substr(0, 40);
    EXPECT_EQ(shown.email, c.shownEmail) << c.email.value_or("(none)").substr(0, 40);
  }
}

// The sentence about the account is left out when no e-mail remains after normalising. A blank
// name is shown as blank, "Pair with ?", while a missing one falls back to "iPhone".
TEST_F(ConnectIPhoneStepControllerTest, TheConfirmationCaptionNamesThePhoneAndTheAccountWhenThereIsOne) {
  struct Case {
    std::optional<std::string> name, email;
    QString title, detail;
  };
  const Case cases[] = {
      {"Test iPhone", "ada@example.com", "Pair with Test iPhone?",
       "It's signed in as ada@example.com. Pairing lets this Mac sync its messages to it."},
      {"  ", "  \n", "Pair with ?", "Pairing lets this Mac sync its messages to it."},
      {std::nullopt, std::nullopt, "Pair with iPhone?", "Pairing lets this Mac sync its messages to it."},
      {"Ada\n\niPhone", std::nullopt, "Pair with Ada iPhone?", "Pairing lets this Mac sync its messages to it."},
  };
  for (const Case& c : cases) {
    pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
    auto step = ready();
    pairing->claim(c.name, c.email);
    run();
    EXPECT_TRUE(step->isAwaitingConfirmation());
    EXPECT_EQ(step->visual(), Visual::awaitingConfirmation);
    EXPECT_EQ(step->caption().title, c.title);
    EXPECT_EQ(step->caption().subtitle, c.detail);
    EXPECT_FALSE(step->caption().status);
  }
}

// ---- The footer ----

TEST_F(ConnectIPhoneStepControllerTest, TheFooterInEachState) {
  using Secondary = ConnectIPhoneSecondaryButton;
  using Primary = ConnectIPhonePrimaryButton;
  const Secondary back{"Back", "chevron.left", true, Action::back};
  // Differs from the one above only in `enabled`: Back stays visible but cannot be pressed while a
  // confirmation runs or its key still has to be delivered.
  const Secondary backDisabled{"Back", "chevron.left", false, Action::back};
  const Primary confirm{"Confirm & Start Sync", 220, false, Action::confirmAndStartSync};
  // `ready` chooses whether a code is already on show, and `interrupted` counts only when it is
  // false. `state` is applied on top of that, and `error` is what the caption must show beside the
  // footer.
  struct Case {
    const char* name;
    bool interrupted;
    bool ready;
    std::function<void(ConnectIPhonePairingState&)> state;
    ConnectIPhoneFooter footer;
    std::optional<QString> error;
  };
  const auto none = [](ConnectIPhonePairingState&) {};
  // An empty error message reaches the caption but brings no Try Again button. That title has two
  // meanings here: after a failed start it asks for a new pairing, and after a failed key delivery
  // it repeats the confirmation.
  const Case cases[] = {
      {"interrupted setup", true, false, none,
       {Secondary{"Reconnect iPhone", "iphone", true, Action::reconnectIPhone},
        Primary{"Start Full Sync", 180, false, Action::startFullSync}, std::nullopt},
       std::nullopt},
      {"loading", false, false, none, {back, std::nullopt, std::nullopt}, std::nullopt},
      {"loading, empty error", false, false, [](auto& s) { s.errorMessage = ""; },
       {back, std::nullopt, std::nullopt}, QString("")},
      {"loading, failed", false, false, [](auto& s) { s.errorMessage = "Failed to start pairing: offline"; },
       {back, Primary{"Try Again", 180, false, Action::tryAgain}, std::nullopt},
       QString("Failed to start pairing: offline")},
      {"loading, confirming", false, false, [](auto& s) { s.isConfirming = true; },
       {backDisabled, std::nullopt, std::nullopt}, std::nullopt},
      {"loading, key delivery failed", false, false, [](auto& s) { s.needsKeyExchangeRetry = true; },
       {backDisabled, std::nullopt, std::nullopt}, std::nullopt},
      {"code shown", false, true, none, {back, std::nullopt, std::string(kLinkA)}, std::nullopt},
      {"paired", false, true,
       [](auto& s) {
         // Both flags are set on purpose: being paired has to win over the claimed phone's
         // confirmation.
         s.showingConfirmation = true;
         s.isPaired = true;
       },
       {}, std::nullopt},
      {"claimed", false, true, [](auto& s) { s.showingConfirmation = true; }, {back, confirm, std::nullopt},
       std::nullopt},
      {"confirming", false, true,
       [](auto& s) {
         s.showingConfirmation = true;
         s.isConfirming = true;
       },
       {backDisabled, Primary{"Confirm & Start Sync", 220, true, Action::confirmAndStartSync}, std::nullopt},
       std::nullopt},
      {"key delivery failed", false, true,
       [](auto& s) {
         // The retry keeps the confirmation on screen with Back disabled, because the phone has
         // already been confirmed and only the key is outstanding.
         s.showingConfirmation = true;
         s.needsKeyExchangeRetry = true;
         s.confirmationError = "Pairing was confirmed, but the sync key could not be delivered.";
       },
       {backDisabled, Primary{"Try Again", 220, false, Action::confirmAndStartSync}, std::nullopt},
       QString("Pairing was confirmed, but the sync key could not be delivered.")},
      {"code expired while claimed", false, true,
       [](auto& s) {
         // The confirmation stays up, but its button now starts a new pairing, since the claimed
         // code can no longer be confirmed.
         s.showingConfirmation = true;
         s.needsNewPairingCode = true;
       },
       {back, Primary{"Start Again", 220, false, Action::startAgain}, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    pairing = std::make_shared<ScriptedConnectIPhonePairing>(main);
    auto step = c.ready ? ready() : make(c.interrupted);
    // ready() has already appeared. The state is changed only after appearing, so starting the
    // pairing cannot overwrite what the case sets.
    if (!c.ready) step->appear();
    pairing->set(c.state);
    run();
    EXPECT_EQ(step->footer(), c.footer) << c.name;
    EXPECT_EQ(step->caption().error, c.error) << c.name;
  }
}

TEST_F(ConnectIPhoneStepControllerTest, StartAgainStartsAFreshPairing) {
  auto step = ready();
  pairing->claim("Test iPhone", std::nullopt);
  pairing->set([](ConnectIPhonePairingState& s) { s.needsNewPairingCode = true; });
  run();
  // Presses whatever the footer offers instead of naming the action, so the button's own wiring is
  // tested as well.
  step->perform(step->footer().trailing->action);
  EXPECT_EQ(pairing->starts, 2);
  EXPECT_EQ(step->phase(), Phase::pairingLoading);
  EXPECT_FALSE(step->generatedPairingURLString());
  // With the claim gone the picture returns to the QR card, even though there is no link to draw
  // yet.
  EXPECT_EQ(step->visual(), Visual::qrCard);
}

}  // namespace
}  // namespace pandrel::screens
