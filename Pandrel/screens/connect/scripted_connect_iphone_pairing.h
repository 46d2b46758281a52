// Test support: the pairing view model's side of the connect-iPhone step as a test scripts it. The
// test sets the published state (changes are announced on a later turn of the main queue, as the
// real view model's are) and finishes confirmations when it wants; every call the step makes is
// counted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connect_iphone_pairing.h"

namespace pandrel::screens::testing {

class ScriptedConnectIPhonePairing final : public ConnectIPhonePairing {
 public:
  explicit ScriptedConnectIPhonePairing(std::shared_ptr<runtime::Queue> main) : main_(std::move(main)) {}

  // ---- Driven by the test ----
  // Changes the published state; every value that differs is announced.
  void set(const std::function<void(ConnectIPhonePairingState&)>& change) {
    const ConnectIPhonePairingState before = state_;
    change(state_);
    if (state_.shortCode != before.shortCode) announce(ConnectIPhonePairingChange::shortCode);
    if (state_.errorMessage != before.errorMessage) announce(ConnectIPhonePairingChange::errorMessage);
    ConnectIPhonePairingState rest = state_;
    rest.shortCode = before.shortCode;
    rest.errorMessage = before.errorMessage;
    if (!(rest == before)) announce(ConnectIPhonePairingChange::other);
  }
  // A new code with its link (as a started pairing publishes them).
  void publishCode(const std::string& code, std::optional<std::string> link) {
    link_ = std::move(link);
    set([&](ConnectIPhonePairingState& s) { s.shortCode = code; });
  }
  // The phone claims the code.
  void claim(std::optional<std::string> name, std::optional<std::string> email) {
    set([&](ConnectIPhonePairingState& s) {
      s.showingConfirmation = true;
      s.pairingDeviceName = std::move(name);
      s.pairingAppleEmail = std::move(email);
    });
  }
  // Ends the oldest running confirmation: its `finished` runs on the main queue's next turn.
  void finishConfirmation() {
    auto finished = std::move(runningConfirmations_.front());
    runningConfirmations_.erase(runningConfirmations_.begin());
    main_->async(std::move(finished));
  }

  int starts = 0;
  int confirmations = 0;
  int pollingCancels = 0;
  std::size_t runningConfirmations() const { return runningConfirmations_.size(); }

  // ---- ConnectIPhonePairing ----
  ConnectIPhonePairingState state() const override { return state_; }
  std::optional<std::string> pairingURL() const override { return link_; }
  runtime::Subscription observe(std::function<void(ConnectIPhonePairingChange)> onChange) override {
    const int id = nextObserver_++;
    observers_->emplace(id, std::move(onChange));
    std::weak_ptr<std::map<int, std::function<void(ConnectIPhonePairingChange)>>> weak = observers_;
    return runtime::Subscription([weak, id] {
      if (auto observers = weak.lock()) observers->erase(id);
    });
  }
  void startPairing() override { ++starts; }
  void confirmPairing(std::function<void()> finished) override {
    ++confirmations;
    runningConfirmations_.push_back(std::move(finished));
  }
  void cancelPolling() override { ++pollingCancels; }

 private:
  void announce(ConnectIPhonePairingChange change) {
    std::weak_ptr<std::map<int, std::function<void(ConnectIPhonePairingChange)>>> weak = observers_;
    main_->async([weak, change] {
      const auto observers = weak.lock();
      if (!observers) return;
      const auto current = *observers;
      for (const auto& [id, onChange] : current) {
        if (observers->count(id)) onChange(change);
      }
    });
  }

  std::shared_ptr<runtime::Queue> main_;
  ConnectIPhonePairingState state_;
  std::optional<std::string> link_;
  std::shared_ptr<std::map<int, std::function<void(ConnectIPhonePairingChange)>>> observers_ =
      std::make_shared<std::map<int, std::function<void(ConnectIPhonePairingChange)>>>();
  int nextObserver_ = 1;
  std::vector<std::function<void()>> runningConfirmations_;
};

}  // namespace pandrel::screens::testing
