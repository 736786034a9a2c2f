/*
 * Starts the runc binary as a child process for each operation and turns what it prints into
 * values or errors. Delete, Kill, List and State build an argument list and pass it to run; List
 * and State then parse the JSON from standard output. On failure run folds the printed text into
 * the error, and IsNotFound and IsNotRunning depend on that, since they classify errors by
 * searching the message.
 */
#include "pkg/runtime/runc/client.h"

#include <nlohmann/json.hpp>

#include "internal/util/process.h"
#include "internal/util/strings.h"

namespace corvalod::runtime::runc {

namespace {

using errord::Error;

// An absent key takes its default, so {"id":"a"} gives pid 0 and empty strings. A key of the wrong
// type throws instead, so callers must keep this call inside their try block.
errord::Result<runc::State> StateFromDoc(const nlohmann::json& doc) {
  if (!doc.is_object()) return errord::Unexpected(Error::New("runc state is not an object"));
  runc::State s;
  s.id = doc.value("id", std::string());
  s.pid = doc.value("pid", int64_t{0});
  s.status = doc.value("status", std::string());
  s.bundle = doc.value("bundle", std::string());
  s.created = doc.value("created", std::string());
  return s;
}

}  // namespace

errord::Result<std::string> Client::run(const util::Context& ctx,
                                        std::vector<std::string> args) const {
  util::Command cmd;
  // --root is a global runc option and has to come before the subcommand.
  cmd.args = {binary_, "--root", root_};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto res = util::Run(ctx, cmd);
  if (!res.err) return std::move(res.stdout_data);
  if (!res.started) {
    // "fork/exec /usr/sbin/runc: no such file or directory" is about runc, not the container.
    return errord::Unexpected(Error::Wrap(res.err.Message(), {res.err, errRuncDidNotRun}));
  }
  std::vector<std::string> outputs;
  for (std::string_view o :
       {util::TrimASCIISpace(res.stdout_data), util::TrimASCIISpace(res.stderr_data)}) {
    if (!o.empty()) outputs.emplace_back(o);
  }
  // With nothing printed, the process error is returned unchanged. Otherwise standard output comes
  // first: "a" there and "b" on standard error end the message with "a", a newline and "b".
  if (outputs.empty()) return errord::Unexpected(res.err);
  std::string joined = outputs[0];
  if (outputs.size() > 1) joined += "\n" + outputs[1];
  return errord::Unexpected(errord::Errorf("%w: %s", res.err, joined));
}

Error Client::Delete(const util::Context& ctx, const std::string& id, bool force) {
  std::vector<std::string> args = {"delete"};
  if (force) args.push_back("--force");
  args.push_back(id);
  auto out = run(ctx, std::move(args));
  return out ? Error() : out.error();
}

Error Client::Kill(const util::Context& ctx, const std::string& id, const std::string& signal,
                   bool all) {
  std::vector<std::string> args = {"kill"};
  if (all) args.push_back("--all");
  args.push_back(id);
  args.push_back(signal);
  auto out = run(ctx, std::move(args));
  return out ? Error() : out.error();
}

errord::Result<std::vector<runc::State>> Client::List(const util::Context& ctx) {
  auto out = run(ctx, {"list", "--format", "json"});
  if (!out) return errord::Unexpected(out.error());
  std::vector<runc::State> states;
  try {
    const auto doc = nlohmann::json::parse(*out);
    // runc prints null, not [], when it holds no container.
    if (doc.is_null()) return states;
    // Caught by the handler below, so this failure gets the same prefix as a syntax error.
    if (!doc.is_array()) throw std::runtime_error("not a JSON array");
    for (const auto& entry : doc) {
      auto s = StateFromDoc(entry);
      // One bad entry fails the whole call; no partial list is returned.
      if (!s) return errord::Unexpected(errord::Errorf("decode runc list: %w", s.error()));
      states.push_back(std::move(*s));
    }
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("decode runc list: %w", Error::New(e.what())));
  }
  return states;
}

errord::Result<runc::State> Client::State(const util::Context& ctx, const std::string& id) {
  auto out = run(ctx, {"state", id});
  if (!out) return errord::Unexpected(out.error());
  try {
    auto s = StateFromDoc(nlohmann::json::parse(*out));
    if (!s) return errord::Unexpected(errord::Errorf("decode runc state: %w", s.error()));
    return s;
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Errorf("decode runc state: %w", Error::New(e.what())));
  }
}

bool IsNotFound(const Error& err) {
  // A failed start can also say "no such file", but about the binary, so it must be ruled out
  // before the text is searched.
  if (!err || errord::Is(err, errRuncDidNotRun)) return false;
  const std::string text = util::ToLower(err.Message());
  return text.find("does not exist") != std::string::npos ||
         text.find("not found") != std::string::npos ||
         text.find("no such file") != std::string::npos;
}

bool IsNotRunning(const Error& err) {
  if (!err || errord::Is(err, errRuncDidNotRun)) return false;
  // A container that does not exist counts as not running, so callers need not test for both.
  if (runc::IsNotFound(err)) return true;
  const std::string text = util::ToLower(err.Message());
  return text.find("not running") != std::string::npos ||
         text.find("container is stopped") != std::string::npos ||
         text.find("container not running") != std::string::npos;
}

}  // namespace corvalod::runtime::runc
