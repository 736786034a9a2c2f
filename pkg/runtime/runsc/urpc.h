// The client of a gVisor sandbox's control socket: runsc's JSON request protocol (urpc).
//
// One call is one compact JSON request {"method": ..., "arg": ...}, sent with a single sendmsg
// that carries the argument's descriptors in one SCM_RIGHTS message, and one JSON reply
// {"success": ..., "err": ..., "result": ...}. The reply starts with a receive of one byte and
// its control data (descriptors the sandbox passes back); the rest of the document is read from
// the socket byte by byte, so nothing after the reply is consumed.
//
// Descriptors are shared `File`s: the opener of a descriptor keeps it and closes it when it is
// done; a call only borrows the argument's descriptors while it sends them. Received descriptors
// are handed to the result when it takes them and closed otherwise.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::runsc {

// An open descriptor with the name it is known by (as Go's os.File).
struct File {
  util::UniqueFd fd;
  std::string name;
};
using FilePtr = std::shared_ptr<File>;

// The most descriptors one request or reply carries.
inline constexpr int maxFiles = 128;

// A record that carries descriptors beside its JSON form.
class filePayloader {
 public:
  virtual ~filePayloader() = default;
  virtual std::vector<FilePtr> filePayload() const = 0;
  virtual void setFilePayload(std::vector<FilePtr> files) = 0;
};

// The descriptor list of a record (the filePayload of runsc's records); never part of its JSON.
struct filePayloadRecord : filePayloader {
  std::vector<FilePtr> Files;
  std::vector<FilePtr> filePayload() const override { return Files; }
  void setFilePayload(std::vector<FilePtr> files) override { Files = std::move(files); }
};

// What one call sends: the argument's JSON and, when it carries any, its descriptors.
struct callArg {
  nlohmann::ordered_json Arg;
  const filePayloader* Payload = nullptr;  // borrowed for the call; may be null
};

// Where one call's reply goes. Both members may be empty: a call without a result.
struct callResultSink {
  // Decodes the reply's "result" (called only when it is present and not null).
  std::function<errord::Error(const nlohmann::json&)> Decode;
  // Takes the descriptors that came with the reply; without it they are closed.
  filePayloader* Payload = nullptr;
};

// The error of a reply whose "success" is false: its text is exactly the reply's "err".
inline constexpr errord::Sentinel errRemote{"urpc remote error"};
errord::Error remoteError(const std::string& message);
bool IsRemoteError(const errord::Error& err);

// End of stream on the control socket.
inline constexpr errord::Sentinel errEOF{"EOF"};

// A control connection.
class controlRPC {
 public:
  virtual ~controlRPC() = default;
  [[nodiscard]] virtual errord::Error Call(const std::string& method, const callArg& arg,
                                           callResultSink* result) = 0;
  [[nodiscard]] virtual errord::Error Close() = 0;
};

// A control connection that another task can make a blocked call on fail.
class interruptibleControlRPC {
 public:
  virtual ~interruptibleControlRPC() = default;
  [[nodiscard]] virtual errord::Error Interrupt() = 0;
};

// One connected control socket.
//
// Thread safety: `mu_` serialises Call and Close, so calls never interleave and Close waits for a
// running call. Interrupt takes only `fd_mu_`, which guards the descriptor's number against a
// concurrent close (so a shutdown never reaches a descriptor number that was reused); Close takes
// `fd_mu_` inside `mu_`, and nothing takes `mu_` inside `fd_mu_`.
class rpcClient final : public controlRPC, public interruptibleControlRPC {
 public:
  // The send operation, replaceable so that a test can make sends short.
  using SendFunc = std::function<ssize_t(int fd, const struct msghdr* msg, int flags)>;

  explicit rpcClient(util::UniqueFd fd, SendFunc send = nullptr);
  ~rpcClient() override;

  errord::Error Call(const std::string& method, const callArg& arg,
                     callResultSink* result) override;
  errord::Error Close() override;
  errord::Error Interrupt() override;

 private:
  errord::Error send(const std::string& data, const std::vector<FilePtr>& files);
  errord::Error receive(const std::string& method, callResultSink* result);

  std::mutex mu_;
  std::mutex fd_mu_;
  int fd_ = -1;  // written under mu_ and fd_mu_; read under either
  SendFunc send_;
};

// A new connection to the control socket at `path`. A path that begins with a NUL byte names an
// abstract socket, taken with its full length (NUL bytes inside included).
[[nodiscard]] errord::Result<std::unique_ptr<controlRPC>> connectRPC(const std::string& path);

// Finds where a JSON document (an object or array after leading white space) ends, one byte at
// a time, so that a reader stops right after it.
class jsonDocumentScanner {
 public:
  enum class State { kMore, kDone, kInvalid };
  State Feed(char c);

 private:
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace corvalod::runtime::runsc
