#include "core/frame_pacer.h"

#include <algorithm>
#include <chrono>

#include "runtime/main_queue.h"

namespace pandrel::warp {

namespace {

runtime::Duration frameTime(int framesPerSecond) {
  return std::chrono::nanoseconds(1'000'000'000 / std::max(framesPerSecond, 1));
}

}  // namespace

FramePacer& FramePacer::shared() {
  static FramePacer* pacer = new FramePacer();  // lives as long as the process, as its main queue
  return *pacer;
}

runtime::Subscription FramePacer::add(int framesPerSecond, std::function<void()> onFrame) {
  auto client = std::make_shared<Client>(Client{std::max(framesPerSecond, 1), std::move(onFrame)});
  clients_.push_back(client);
  if (client->framesPerSecond > scheduledRate_) reschedule();
  return runtime::Subscription([this, weak = std::weak_ptr<Client>(client)] {
    if (auto held = weak.lock()) remove(held);
  });
}

int FramePacer::beatRate() const {
  int rate = 0;
  for (const auto& client : clients_) rate = std::max(rate, client->framesPerSecond);
  return rate;
}

void FramePacer::remove(const std::shared_ptr<Client>& client) {
  client->ended = true;
  std::erase(clients_, client);
  if (beatRate() != scheduledRate_) reschedule();
}

void FramePacer::reschedule() {
  next_.cancel();
  next_ = {};
  scheduledRate_ = beatRate();
  beatCount_ = 0;
  if (scheduledRate_ == 0) return;
  nextBeat_ = runtime::mainQueue().clock().now() + frameTime(scheduledRate_);
  next_ = runtime::mainQueue().after(frameTime(scheduledRate_), [this] { beat(); });
}

void FramePacer::beat() {
  next_ = {};
  const int rate = scheduledRate_;
  ++beatCount_;
  // A client at a fraction of the beat's rate is called on every n-th beat, counted from the beat's
  // start, so that clients at the same rate are called on the same beats whenever they came.
  const auto clients = clients_;  // calls may add or end clients
  for (const auto& client : clients) {
    const int stride = std::max(1, (rate + client->framesPerSecond / 2) / client->framesPerSecond);
    if (client->ended || beatCount_ % stride != 0) continue;
    client->onFrame();
  }
  // A call that changed the beat's rate has already scheduled the next beat. Beats keep their
  // cadence: the next is due one frame after this one was, not after its calls.
  if (!next_.valid() && scheduledRate_ == rate && rate > 0) {
    const runtime::Instant now = runtime::mainQueue().clock().now();
    nextBeat_ += frameTime(rate);
    if (nextBeat_ <= now) nextBeat_ = now + frameTime(rate);
    next_ = runtime::mainQueue().after(nextBeat_ - now, [this] { beat(); });
  }
}

}  // namespace pandrel::warp
