// FramePacer: one beat for everything in the program that draws frames of its own: the nebula (30
// frames a second), the warp gallery (60, 30 with reduced motion, 120 in hyperspace), the star
// field's twinkle and Qt Quick's animations. Each client asks for a rate; the beat runs at the
// highest rate asked for and calls each client on the beats that keep it at its own rate, so that
// the frames of all clients fall on the same beats and the window renders once per beat, never once
// per client. Without clients the beat stops: nothing ticks while nothing moves.
//
// The beat runs on the main queue, in its clock's time (virtual in tests). Main queue only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/subscription.h"

namespace pandrel::warp {

class FramePacer {
 public:
  // The pacer of the process's main queue.
  static FramePacer& shared();

  // Calls `onFrame` on the beat, `framesPerSecond` times a second, until the returned subscription
  // ends: on every beat when it is the fastest client, on every n-th beat when the beat runs n times
  // its rate (clients at one rate share their beats). The first call comes within one of its frames.
  // A client may end its own or another's subscription, or add one, from inside its call.
  [[nodiscard]] runtime::Subscription add(int framesPerSecond, std::function<void()> onFrame);

  // The beat's rate: the highest rate of the current clients; 0 without clients.
  int beatRate() const;

 private:
  struct Client {
    int framesPerSecond;
    std::function<void()> onFrame;
    bool ended = false;
  };

  void remove(const std::shared_ptr<Client>& client);
  // Starts the beat anew (after a change of its rate) or stops it.
  void reschedule();
  void beat();

  std::vector<std::shared_ptr<Client>> clients_;
  runtime::CancelHandle next_;
  runtime::Instant nextBeat_{};
  long long beatCount_ = 0;
  int scheduledRate_ = 0;
};

}  // namespace pandrel::warp
