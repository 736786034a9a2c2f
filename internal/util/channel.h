// A channel between threads in the manner of Go's: a bounded buffer of `capacity` values, or, with
// capacity 0, an unbuffered rendezvous in which Send returns only once a receiver has taken the
// value (the registry hands its readiness to the service that way). Blocking operations take a
// Context and return its error when it ends; a value is never lost when that races with a
// hand-over: a Send that returns an error did not deliver, a Receive that returns a value took it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

inline constexpr errord::Sentinel ErrChannelClosed{"channel closed"};

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers `v`, waiting for room (or, unbuffered, for a receiver). ErrChannelClosed when the
  // channel is or becomes closed before delivery; ctx.Err() when `ctx` ends first.
  [[nodiscard]] errord::Error Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    if (closed_) return ErrChannelClosed;
    if (HandOver(v)) return {};
    if (cap_ > 0) {
      ctx.Wait(cv_, lock, [&] { return closed_ || buf_.size() < cap_ || !receivers_.empty(); });
      if (closed_) return ErrChannelClosed;
      if (HandOver(v)) return {};
      if (buf_.size() < cap_) {
        buf_.push_back(std::move(v));
        cv_.notify_all();
        return {};
      }
      return ctx.Err();
    }
    Sender s{std::move(v)};
    senders_.push_back(&s);
    cv_.notify_all();
    ctx.Wait(cv_, lock, [&] { return s.taken || closed_; });
    if (s.taken) return {};
    senders_.erase(std::find(senders_.begin(), senders_.end(), &s));
    return closed_ ? errord::Error(ErrChannelClosed) : ctx.Err();
  }

  // Delivers `v` only when that needs no waiting; false otherwise (and `v` is dropped).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (HandOver(v)) return true;
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      cv_.notify_all();
      return true;
    }
    return false;
  }

  // The next value, waiting for one. After Close, the values still buffered, then
  // ErrChannelClosed; ctx.Err() when `ctx` ends first.
  [[nodiscard]] errord::Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (auto v = Take()) return std::move(*v);
    if (closed_) return errord::Unexpected(ErrChannelClosed);
    Receiver r;
    receivers_.push_back(&r);
    cv_.notify_all();
    ctx.Wait(cv_, lock, [&] { return r.value.has_value() || closed_; });
    if (r.value) return std::move(*r.value);
    receivers_.erase(std::find(receivers_.begin(), receivers_.end(), &r));
    return errord::Unexpected(closed_ ? errord::Error(ErrChannelClosed) : ctx.Err());
  }

  // A value that is ready now, if any.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return Take();
  }

  // Ends the channel: blocked and later senders fail, receivers drain the buffer and then fail.
  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The number of buffered values.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size();
  }

 private:
  // Waiting parties live on their waiting thread's stack and leave the queues (themselves or by
  // the hand-over) before that thread returns; all fields are guarded by mu_.
  struct Sender {
    T value;
    bool taken = false;
  };
  struct Receiver {
    std::optional<T> value;
  };

  // Gives `v` straight to a waiting receiver (one waits only while the buffer is empty).
  bool HandOver(T& v) {
    if (receivers_.empty()) return false;
    Receiver* r = receivers_.front();
    receivers_.pop_front();
    r->value.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }

  std::optional<T> Take() {
    if (!buf_.empty()) {
      std::optional<T> v(std::move(buf_.front()));
      buf_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (!senders_.empty()) {
      Sender* s = senders_.front();
      senders_.pop_front();
      s->taken = true;
      std::optional<T> v(std::move(s->value));
      cv_.notify_all();
      return v;
    }
    return std::nullopt;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> buf_;              // guarded by mu_
  std::deque<Sender*> senders_;    // guarded by mu_; unbuffered senders waiting for a receiver
  std::deque<Receiver*> receivers_;  // guarded by mu_; receivers waiting on an empty channel
  bool closed_ = false;            // guarded by mu_
};

}  // namespace corvalod::util
