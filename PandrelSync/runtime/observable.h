// Observable values and the small stream algebra views need: duplicate removal, skipping, filtering,
// mapping, hopping to a queue, throttling, merging and combining the latest values of two streams.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/outcome.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"

namespace pandrel::runtime {

// A stream of values that subscribers receive. A Publisher is a cheap, copyable recipe: each sink()
// makes a new subscription with its own operator state. Values reach the sink on the thread that
// produced them unless receiveOn()/throttle() move them to a queue.
template <typename T>
class Publisher {
 public:
  using Sink = std::function<void(const T&)>;
  using SubscribeFn = std::function<Subscription(Sink)>;

  explicit Publisher(SubscribeFn subscribe) : subscribe_(std::move(subscribe)) {}

  // Subscribes `fn`; the subscription ends delivery (see Subscription for the guarantees).
  [[nodiscard]] Subscription sink(Sink fn) const {
    auto slot = std::make_shared<detail::SinkSlot<T>>(std::move(fn));
    auto upstream = std::make_shared<Subscription>(subscribe_([slot](const T& v) { slot->deliver(v); }));
    return Subscription([slot, upstream] {
      slot->cancel();
      upstream->cancel();
    });
  }

  // Drops a value equal to the previous one delivered.
  Publisher removeDuplicates() const {
    auto up = subscribe_;
    return Publisher([up](Sink down) {
      struct State {
        std::mutex mutex;
        std::optional<T> last;
      };
      auto state = std::make_shared<State>();
      return up([state, down](const T& v) {
        {
          std::lock_guard lock(state->mutex);
          if (state->last && *state->last == v) return;
          state->last = v;
        }
        down(v);
      });
    });
  }

  // Skips the first `count` values (an observable's first value is its current one).
  Publisher dropFirst(std::size_t count = 1) const {
    auto up = subscribe_;
    return Publisher([up, count](Sink down) {
      auto seen = std::make_shared<std::atomic<std::size_t>>(0);
      return up([seen, count, down](const T& v) {
        if (seen->fetch_add(1) < count) return;
        down(v);
      });
    });
  }

  Publisher filter(std::function<bool(const T&)> keep) const {
    auto up = subscribe_;
    return Publisher([up, keep](Sink down) {
      return up([keep, down](const T& v) {
        if (keep(v)) down(v);
      });
    });
  }

  template <typename F>
  auto map(F transform) const -> Publisher<std::decay_t<std::invoke_result_t<F&, const T&>>> {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    auto up = subscribe_;
    return Publisher<U>([up, transform](typename Publisher<U>::Sink down) {
      return up([transform, down](const T& v) mutable { down(transform(v)); });
    });
  }

  // A value-less change signal.
  Publisher<Unit> signal() const {
    return map([](const T&) { return Unit{}; });
  }

  // Delivers each value through `queue` (in order). The queue must outlive the subscription.
  Publisher receiveOn(Queue& queue) const {
    auto up = subscribe_;
    Queue* q = &queue;
    return Publisher([up, q](Sink down) {
      return up([q, down](const T& v) { q->async([down, v] { down(v); }); });
    });
  }

  // At most one value per `interval` of the queue's clock, delivered through `queue`. A value that
  // arrives when nothing was delivered during the last interval goes out at once; values arriving
  // sooner wait for the end of the interval, and then the latest of them (or, with latest false,
  // the first) goes out. So a burst yields one value per interval, and the last value of a burst is
  // never lost when `latest` is true. The queue must outlive the subscription.
  Publisher throttle(Duration interval, Queue& queue, bool latest = true) const {
    auto up = subscribe_;
    Queue* q = &queue;
    return Publisher([up, q, interval, latest](Sink down) {
      struct State {
        std::mutex mutex;
        std::optional<T> pending;
        std::optional<Instant> lastEmit;
        bool armed = false;
        CancelHandle timer;
      };
      auto state = std::make_shared<State>();
      Subscription upstream = up([state, q, interval, latest, down](const T& v) {
        std::lock_guard lock(state->mutex);
        if (state->armed) {
          if (latest || !state->pending) state->pending = v;
          return;
        }
        const Instant now = q->clock().now();
        if (!state->lastEmit || now - *state->lastEmit >= interval) {
          state->lastEmit = now;
          q->async([down, v] { down(v); });
          return;
        }
        state->pending = v;
        state->armed = true;
        state->timer = q->after(*state->lastEmit + interval - now, [state, q, down] {
          std::optional<T> value;
          {
            std::lock_guard inner(state->mutex);
            value = std::move(state->pending);
            state->pending.reset();
            state->armed = false;
            state->lastEmit = q->clock().now();
          }
          if (value) down(*value);
        });
      });
      auto shared = std::make_shared<Subscription>(std::move(upstream));
      return Subscription([shared, state] {
        shared->cancel();
        CancelHandle timer;
        {
          std::lock_guard lock(state->mutex);
          timer = state->timer;
        }
        timer.cancel();
      });
    });
  }

 private:
  template <typename>
  friend class Publisher;
  SubscribeFn subscribe_;
};

// Merges streams of one type into one; every value of any of them is delivered.
template <typename T>
Publisher<T> merge(std::vector<Publisher<T>> sources) {
  return Publisher<T>([sources](typename Publisher<T>::Sink down) {
    auto subs = std::make_shared<std::vector<Subscription>>();
    for (const auto& source : sources) subs->push_back(source.sink(down));
    return Subscription([subs] {
      for (auto& s : *subs) s.cancel();
    });
  });
}

// The latest values of two streams as pairs: one pair once both have delivered a value (at
// subscription, for two observables), then one for every later value of either, carrying the other's
// latest value. Nothing is de-duplicated and nothing changes threads: a pair is delivered on the
// thread whose value made it, and deliveries never overlap, so pairs arrive in the order their
// values did.
template <typename A, typename B>
Publisher<std::pair<A, B>> combineLatest(Publisher<A> first, Publisher<B> second) {
  using Pair = std::pair<A, B>;
  return Publisher<Pair>([first, second](typename Publisher<Pair>::Sink down) {
    struct State {
      std::recursive_mutex mutex;  // held while a pair is delivered
      std::optional<A> a;
      std::optional<B> b;
    };
    auto state = std::make_shared<State>();
    auto emit = [state, down] {
      if (state->a && state->b) down(Pair(*state->a, *state->b));
    };
    auto subs = std::make_shared<std::vector<Subscription>>();
    subs->push_back(first.sink([state, emit](const A& v) {
      std::lock_guard lock(state->mutex);
      state->a = v;
      emit();
    }));
    subs->push_back(second.sink([state, emit](const B& v) {
      std::lock_guard lock(state->mutex);
      state->b = v;
      emit();
    }));
    return Subscription([subs] {
      for (auto& s : *subs) s.cancel();
    });
  });
}

namespace detail {

// The subscriber list behind Subject and Observable. Deliveries (and an Observable's first value to
// a new subscriber) are serialised by one recursive lock, so every subscriber sees values in the
// order they were sent, and a subscriber may send again from inside its delivery.
template <typename T>
struct SubjectCore {
  std::recursive_mutex delivering;
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void(const T&)>> sinks;
  std::uint64_t nextId = 1;
  std::optional<T> current;  // Observable only

  void send(const T& v, bool keep) {
    std::lock_guard order(delivering);
    std::vector<std::function<void(const T&)>> targets;
    {
      std::lock_guard lock(mutex);
      if (keep) current = v;
      for (auto& [id, sink] : sinks) targets.push_back(sink);
    }
    for (auto& sink : targets) sink(v);
  }

  static Publisher<T> publisher(std::shared_ptr<SubjectCore> core, bool replayCurrent) {
    return Publisher<T>([core, replayCurrent](std::function<void(const T&)> down) {
      std::lock_guard order(core->delivering);
      std::uint64_t id;
      std::optional<T> first;
      {
        std::lock_guard lock(core->mutex);
        id = core->nextId++;
        core->sinks.emplace(id, down);
        if (replayCurrent) first = core->current;
      }
      if (first) down(*first);
      std::weak_ptr<SubjectCore> weak = core;
      return Subscription([weak, id] {
        if (auto c = weak.lock()) {
          std::lock_guard lock(c->mutex);
          c->sinks.erase(id);
        }
      });
    });
  }
};

}  // namespace detail

// A stream without a current value: subscribers receive what is sent after they subscribed.
// send() delivers on the calling thread. Safe from any thread.
template <typename T>
class Subject {
 public:
  Subject() : core_(std::make_shared<detail::SubjectCore<T>>()) {}
  void send(const T& value) const { core_->send(value, false); }
  Publisher<T> publisher() const { return detail::SubjectCore<T>::publisher(core_, false); }

 private:
  std::shared_ptr<detail::SubjectCore<T>> core_;
};

// A value that views watch. Every set() reaches every subscriber, including one that repeats the
// current value (use removeDuplicates() to drop those); a new subscriber first receives the current
// value. Deliveries happen on the thread that calls set(), in subscription order; the program's
// observable state is set on the main queue. get() and set() are safe from any thread.
template <typename T>
class Observable {
 public:
  explicit Observable(T initial = T{}) : core_(std::make_shared<detail::SubjectCore<T>>()) {
    core_->current = std::move(initial);
  }
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  T get() const {
    std::lock_guard lock(core_->mutex);
    return *core_->current;
  }
  void set(T value) { core_->send(value, true); }
  Observable& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // The change stream: the current value, then every assignment. It keeps the value's state alive.
  Publisher<T> publisher() const { return detail::SubjectCore<T>::publisher(core_, true); }
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) const { return publisher().sink(std::move(fn)); }

 private:
  std::shared_ptr<detail::SubjectCore<T>> core_;
};

}  // namespace pandrel::runtime
