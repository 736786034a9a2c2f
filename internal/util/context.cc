#include "internal/util/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace corvalod::util {

// A context's shared state. Cancellation is the node's std::stop_source; a child follows its
// parent through a std::stop_callback on the parent's token, so the standard library does the
// bookkeeping of who runs, who is unregistered and who waits for a callback in flight.
struct Context::Node {
  // The parent whose end ends this node (null for a root or a WithoutCancel node).
  std::shared_ptr<Node> cancel_parent;
  // The parent whose values this node sees.
  std::shared_ptr<Node> value_parent;
  std::optional<Clock::time_point> deadline;  // this node's own deadline
  bool has_value = false;
  std::string key;
  std::any value;

  // A node that can never end (WithoutCancel) has no stop state, so its token never stops.
  explicit Node(bool cancellable)
      : source(cancellable ? std::stop_source() : std::stop_source(std::nostopstate)) {}

  std::stop_source source;
  std::mutex mu;
  errord::Error err;  // guarded by mu; set once, before the stop is requested

  // Follows cancel_parent. Declared last so that it is unregistered first when the node dies:
  // the destructor waits for a callback in flight, which still uses the members above.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  bool Done() const { return source.stop_requested(); }
  // Ends the node with `why` unless it already ended; runs the callbacks of the node (its
  // OnDone functions and its children) on this thread.
  void Cancel(const errord::Error& why) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
  errord::Error Err() {
    std::lock_guard<std::mutex> g(mu);
    return err;
  }
  // Ends this node when its cancel parent ends (at once when it already has).
  void Link() {
    if (!cancel_parent) return;
    Node* parent = cancel_parent.get();  // kept alive by cancel_parent, destroyed after parent_link
    parent_link.emplace(parent->source.get_token(),
                        std::function<void()>([this, parent] { Cancel(parent->Err()); }));
  }
  std::optional<Clock::time_point> EffectiveDeadline() const {
    std::optional<Clock::time_point> best = deadline;
    for (const Node* n = cancel_parent.get(); n != nullptr; n = n->cancel_parent.get()) {
      if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
    }
    return best;
  }
};

namespace {

// One process-wide thread ends contexts whose deadline passed. Done() also checks the deadline
// itself, so a late timer never makes a context look alive past its deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context::Node> node) {
    std::lock_guard<std::mutex> g(mu_);
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, std::move(node));
    if (earliest) cv_.notify_all();
  }

 private:
  DeadlineTimer()
      : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~DeadlineTimer() {
    thread_.request_stop();
    cv_.notify_all();
  }

  void Loop(std::stop_token st) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto when = entries_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, st, when, [&] { return entries_.begin()->first < when; });
        continue;
      }
      auto node = entries_.begin()->second.lock();
      entries_.erase(entries_.begin());
      if (node) {
        lock.unlock();
        node->Cancel(errord::ErrDeadlineExceeded);
        node.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::Node>> entries_;
  std::jthread thread_;
};

std::shared_ptr<Context::Node> NewChild(const std::shared_ptr<Context::Node>& parent) {
  auto node = std::make_shared<Context::Node>(/*cancellable=*/true);
  node->cancel_parent = parent;
  node->value_parent = parent;
  return node;
}

CancelFunc CancelOf(const std::shared_ptr<Context::Node>& node) {
  std::weak_ptr<Context::Node> weak = node;
  return [weak] {
    if (auto n = weak.lock()) n->Cancel(errord::ErrCanceled);
  };
}

}  // namespace

Context::Context() = default;

Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!node_) return false;
  if (node_->Done()) return true;
  if (auto dl = node_->EffectiveDeadline(); dl && Clock::now() >= *dl) {
    node_->Cancel(errord::ErrDeadlineExceeded);
    return true;
  }
  return false;
}

errord::Error Context::Err() const {
  if (!Done()) return errord::Error();
  return node_->Err();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->EffectiveDeadline();
}

std::stop_token Context::StopToken() const {
  if (!node_) return std::stop_token();
  return node_->source.get_token();
}

const std::any* Context::Value(const std::string& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->value_parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<std::string> Context::StringValue(const std::string& key) const {
  const std::any* v = Value(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return std::nullopt;
}

errord::Error Context::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitFor(cv, lock, d, [] { return false; });
  return Err();
}

errord::Error Context::WaitDone() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  Wait(cv, lock, [this] { return Done(); });
  return Err();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!node_) return reg;  // the root never ends
  // A deadline that passed but was not yet noticed ends the node now, so that `fn` runs at once.
  (void)Done();
  reg.callback_ = std::make_unique<Registration::Callback>(node_->source.get_token(), std::move(fn));
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    callback_ = std::move(o.callback_);
  }
  return *this;
}
Context::Registration::~Registration() { Reset(); }

// std::stop_callback's destructor waits for the callback when it is running on another thread
// and does not when it runs on this one (a callback that resets its own registration).
void Context::Registration::Reset() { callback_.reset(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewChild(parent.node());
  node->Link();
  return {Context(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = NewChild(parent.node());
  node->deadline = deadline;
  node->Link();
  if (!node->Done()) DeadlineTimer::Get().Schedule(deadline, node);
  return {Context(node), CancelOf(node)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = NewChild(parent.node());
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  node->Link();
  return Context(node);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>(/*cancellable=*/false);
  node->value_parent = parent.node();
  return Context(node);
}

}  // namespace corvalod::util
