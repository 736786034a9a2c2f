#include "internal/util/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace corvalod::util {

struct Context::Node {
  // The parent whose end ends this node (null for a root or a WithoutCancel node).
  std::shared_ptr<Node> cancel_parent;
  // The parent whose values this node sees.
  std::shared_ptr<Node> value_parent;
  std::optional<Clock::time_point> deadline;  // this node's own deadline
  bool has_value = false;
  std::string key;
  std::any value;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;                                // guarded by mu: `running` changes
  errord::Error err;                                         // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;       // guarded by mu
  uint64_t next_id = 1;                                      // guarded by mu
  uint64_t running = 0;                                      // guarded by mu: callback in flight
  std::thread::id running_thread;                            // guarded by mu
  Registration parent_registration;  // unregisters from cancel_parent when this node dies

  void Cancel(const errord::Error& why);
  // Ends `node` when its cancel parent ends.
  static void Link(const std::shared_ptr<Node>& node);
  std::optional<Clock::time_point> EffectiveDeadline() const {
    std::optional<Clock::time_point> best = deadline;
    for (const Node* n = cancel_parent.get(); n != nullptr; n = n->cancel_parent.get()) {
      if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
    }
    return best;
  }
};

void Context::Node::Cancel(const errord::Error& why) {
  std::unique_lock<std::mutex> lock(mu);
  if (done.load()) return;
  err = why;
  done.store(true);
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    running = id;
    running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    running = 0;
    cv.notify_all();
  }
}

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
  auto node = std::make_shared<Context::Node>();
  node->cancel_parent = parent;
  node->value_parent = parent;
  return node;
}

}  // namespace

Context::Context() = default;

Context Context::Background() { return Context(); }

bool Context::Done() const {
  if (!node_) return false;
  if (node_->done.load()) return true;
  if (auto dl = node_->EffectiveDeadline(); dl && Clock::now() >= *dl) {
    node_->Cancel(errord::ErrDeadlineExceeded);
    return true;
  }
  return false;
}

errord::Error Context::Err() const {
  if (!Done()) return errord::Error();
  std::lock_guard<std::mutex> g(node_->mu);
  return node_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_) return std::nullopt;
  return node_->EffectiveDeadline();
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
  std::unique_lock<std::mutex> lock(node_->mu);
  if (node_->done.load()) {
    lock.unlock();
    fn();
    return reg;
  }
  // A deadline that passed but was not yet noticed ends the node now.
  if (auto dl = node_->EffectiveDeadline(); dl && Clock::now() >= *dl) {
    lock.unlock();
    node_->Cancel(errord::ErrDeadlineExceeded);
    fn();
    return reg;
  }
  uint64_t id = node_->next_id++;
  node_->callbacks.emplace(id, std::move(fn));
  reg.node_ = node_;
  reg.id_ = id;
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : node_(std::move(o.node_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!node_) return;
  {
    std::unique_lock<std::mutex> lock(node_->mu);
    if (node_->callbacks.erase(id_) == 0) {
      // Already taken by Cancel: wait until it has run, unless we are inside it.
      node_->cv.wait(lock, [&] {
        return node_->running != id_ || node_->running_thread == std::this_thread::get_id();
      });
    }
  }
  node_.reset();
  id_ = 0;
}

void Context::Node::Link(const std::shared_ptr<Node>& node) {
  const std::shared_ptr<Node>& parent = node->cancel_parent;
  if (!parent) return;
  std::unique_lock<std::mutex> lock(parent->mu);
  if (parent->done.load()) {
    errord::Error why = parent->err;
    lock.unlock();
    node->Cancel(why);
    return;
  }
  uint64_t id = parent->next_id++;
  std::weak_ptr<Node> weak = node;
  Node* p = parent.get();  // outlives the callback: the child holds it through cancel_parent
  parent->callbacks.emplace(id, [weak, p] {
    auto child = weak.lock();
    if (!child) return;
    errord::Error why;
    {
      std::lock_guard<std::mutex> g(p->mu);
      why = p->err;
    }
    child->Cancel(why);
  });
  node->parent_registration.node_ = parent;
  node->parent_registration.id_ = id;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = NewChild(parent.node());
  Context::Node::Link(node);
  std::weak_ptr<Context::Node> weak = node;
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(errord::ErrCanceled);
  };
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto node = NewChild(parent.node());
  node->deadline = deadline;
  Context::Node::Link(node);
  if (!node->done.load()) DeadlineTimer::Get().Schedule(deadline, node);
  std::weak_ptr<Context::Node> weak = node;
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(errord::ErrCanceled);
  };
  return {Context(node), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = NewChild(parent.node());
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  Context::Node::Link(node);
  return Context(node);
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Context::Node>();
  node->value_parent = parent.node();
  return Context(node);
}

}  // namespace corvalod::util
