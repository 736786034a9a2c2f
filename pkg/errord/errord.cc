/*
 * Builds immutable error values and searches the chains they form. Each non-empty Error shares one
 * Rep, which holds its text, its direct causes and at most a few marks of its kind; a null Rep is
 * success. The factories fill a Rep and then freeze it as const, so copies can share it without
 * locking. Queries for a sentinel, errno or status go through Walk, which looks at an error before
 * its causes and at the causes in order, so the outermost, leftmost match wins.
 */
#include "pkg/errord/errord.h"

#include <cstring>

namespace corvalod::errord {

struct Error::Rep {
  std::string text;
  std::vector<Error> causes;
  const Sentinel* sentinel = nullptr;
  int errno_value = 0;
  std::optional<StatusParts> status;
};

namespace {

// Message returns a reference even for success, so it needs a string that outlives every caller.
// It is never destroyed, which keeps it valid during static destruction at exit.
const std::string& EmptyText() {
  static const std::string* kEmpty = new std::string();
  return *kEmpty;
}

const std::vector<Error>& NoCauses() {
  static const std::vector<Error>* kNone = new std::vector<Error>();
  return *kNone;
}

// Depth-first walk of the chain, stopping when `fn` returns true.
template <typename Fn>
bool Walk(const Error& err, const Fn& fn) {
  if (err.ok()) return false;
  if (fn(err)) return true;
  for (const auto& c : err.Causes()) {
    if (Walk(c, fn)) return true;
  }
  return false;
}

std::string ErrnoText(int e) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(e, buf, sizeof buf);
  // Go's errno texts are the C library's with a lower-case first letter; the daemon's messages
  // keep that form ("open /x: no such file or directory").
  std::string text(msg);
  // Lowers only a capital that is not followed by another: "Permission denied" becomes "permission
  // denied", while a text starting with an acronym, such as "RFS specific error", stays as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Error::Error(const Sentinel& s) {
  auto rep = std::make_shared<Rep>();
  rep->text = s.text;
  rep->sentinel = &s;
  rep_ = std::move(rep);
}

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(message);
  for (auto& c : causes) {
    // Success values are dropped, so each stored cause is a real error and an Errorf whose %w is a
    // success yields a plain error with no causes.
    if (!c.ok()) rep->causes.push_back(std::move(c));
  }
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::FromErrno(int e) {
  auto rep = std::make_shared<Rep>();
  rep->text = ErrnoText(e);
  rep->errno_value = e;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error Error::FromStatusParts(StatusParts status) {
  auto rep = std::make_shared<Rep>();
  // The message is copied before `status` is moved from; the other order would read a moved-from
  // string.
  rep->text = status.message;
  rep->status = std::move(status);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::Message() const { return rep_ ? rep_->text : EmptyText(); }

const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : NoCauses(); }

const Sentinel* Error::SentinelIdentity() const { return rep_ ? rep_->sentinel : nullptr; }

// The callback may use rep_ unchecked because Walk never passes it a success. A stored 0 means "no
// errno". Joining errno 2 and errno 13 gives 2.
int Error::Errno() const {
  int found = 0;
  Walk(*this, [&](const Error& e) {
    if (e.rep_->errno_value != 0) {
      found = e.rep_->errno_value;
      return true;
    }
    return false;
  });
  return found;
}

std::optional<Error::StatusParts> Error::StatusPartsOf() const {
  std::optional<StatusParts> found;
  Walk(*this, [&](const Error& e) {
    if (e.rep_->status) {
      found = e.rep_->status;
      return true;
    }
    return false;
  });
  return found;
}

Error ErrorfArgs(std::string_view format, std::initializer_list<FormatArg> args) {
  std::vector<const Error*> wrapped;
  std::string text = SprintfArgs(format, args, &wrapped);
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  // The pointers refer to the caller's arguments, so they are copied while those still live. A
  // copy shares its Rep, which keeps SameAs true between the cause and the original.
  for (const Error* e : wrapped) causes.push_back(*e);
  return Error::Wrap(std::move(text), std::move(causes));
}

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> causes;
  std::string text;
  for (const auto& e : errs) {
    if (e.ok()) continue;
    // The separator depends on a cause being held already, not on position: "a", success, "b"
    // gives two lines, with no blank one.
    if (!causes.empty()) text += '\n';
    text += e.Message();
    causes.push_back(e);
  }
  if (causes.empty()) return Error();
  return Error::Wrap(std::move(text), std::move(causes));
}

bool Is(const Error& err, const Sentinel& target) {
  return Walk(err, [&](const Error& e) { return e.SentinelIdentity() == &target; });
}

// A success target matches only success. A target made from a sentinel matches by that sentinel's
// address; any other matches only copies of itself, so two errors made by separate New("x") calls
// differ.
bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  if (const Sentinel* s = target.SentinelIdentity()) return Is(err, *s);
  return Walk(err, [&](const Error& e) { return e.SameAs(target); });
}

bool IsErrno(const Error& err, int e) {
  // Errno values live on leaves made by FromErrno.
  return Walk(err, [&](const Error& x) { return x.Causes().empty() && x.Errno() == e; });
}

bool IsInvalidArgument(const Error& err) { return Is(err, ErrInvalidArgument); }
bool IsNotFound(const Error& err) { return Is(err, ErrNotFound); }
bool IsAlreadyExists(const Error& err) { return Is(err, ErrAlreadyExists); }
bool IsFailedPrecondition(const Error& err) { return Is(err, ErrFailedPrecondition); }
bool IsUnavailable(const Error& err) { return Is(err, ErrUnavailable); }
bool IsNotImplemented(const Error& err) { return Is(err, ErrNotImplemented); }
bool IsCanceled(const Error& err) { return Is(err, ErrCanceled); }
bool IsDeadlineExceeded(const Error& err) { return Is(err, ErrDeadlineExceeded); }
}  // namespace corvalod::errord
