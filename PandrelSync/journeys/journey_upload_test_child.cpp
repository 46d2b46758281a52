// A process of the program's own shape for the end-to-end test of the journey upload: the keychain
// is the Secret Service of the session it runs in, the journal lives in Application Support, and the
// process's reporter uploads to PANDREL_SERVER_URL. The main queue is a manual one on a virtual
// clock, which this process drives itself, so the upload's waits take no real time.
//
//   seed ACCESS REFRESH USER DEVICE   stores the credentials
//   record COUNT                      records COUNT events from a pool task, then runs the main queue
//                                     until the upload task has ended
//
// Output: key=value lines.

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "journeys/journey_reporter.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/task.h"
#include "testing/test_child.h"

namespace {

using namespace pandrel;
using namespace pandrel::journeys;

int record(int count) {
  const auto clock = std::make_shared<runtime::VirtualClock>();
  const auto queue = std::make_shared<runtime::ManualQueue>(clock);
  const runtime::ScopedMainQueue mainQueue(queue);
  OnboardingJourneyReporter& reporter = OnboardingJourneyReporter::shared();

  runtime::spawn([count] {
    for (int i = 0; i < count; ++i) OnboardingJourneyReporter::record("e2e_step_" + std::to_string(i));
  }).get();

  int attempts = 0;
  for (;;) {
    queue->runUntilIdle();
    if (reporter.uploadCallsInFlight() > 0) {
      if (!queue->waitAndRun(std::chrono::seconds(60))) {
        std::cout << "failure=an upload call did not come back\n";
        return 1;
      }
      continue;
    }
    if (!reporter.sender().valid()) break;  // the task has ended
    const auto next = clock->nextTimerAt();
    if (!next || ++attempts > 50) {
      std::cout << "failure=the upload task neither ends nor waits\n";
      return 1;
    }
    clock->advanceTo(*next);
  }
  std::cout << "journal=" << OnboardingJourneyReporter::defaultFileURL().value_or("").string() << "\n";
  std::cout << "pending=" << reporter.buffer().events.size() << "\n";
  std::cout << "source=" << reporter.buffer().sourceId << "\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (testing::seedCredentials(args)) return 0;
  if (command == "record") return record(std::stoi(args.at(1)));
  std::cerr << "unknown command " << command << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return pandrel::testing::runTestChild(argc, argv, "journey_upload_test_child", "failure", run);
}
