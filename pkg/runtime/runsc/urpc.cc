/*
 * Sends requests to a sandbox over a Unix stream socket and reads back exactly one JSON reply for
 * each, with open descriptors passed both ways. connectRPC makes the socket and hands it to an
 * rpcClient. Call checks the descriptors, serialises the request, then runs send and receive under
 * one mutex, so that a request and its reply stay paired on the stream. receive feeds the reply to
 * jsonDocumentScanner to learn where it ends. A reply that reports failure becomes an error marked
 * with errRemote; other receive failures carry the method's name instead.
 */
#include "pkg/runtime/runsc/urpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvalod::runtime::runsc {

namespace {

using errord::Error;

// Room for the control data of maxFiles descriptors: CMSG_SPACE(128 * 4).
constexpr size_t kControlBytes = 528;
// On 64-bit Linux this is a 16-byte header and 128 descriptors of 4 bytes, 16 + 512 = 528.
// Changing maxFiles alone fails the build here.
static_assert(CMSG_SPACE(maxFiles * sizeof(int)) == kControlBytes);

}  // namespace

Error remoteError(const std::string& message) {
  return Error::Wrap(message, {Error(errRemote)});
}

bool IsRemoteError(const Error& err) { return errord::Is(err, errRemote); }

// Counts open braces and brackets outside strings and is done when the count returns to 0. In
// {"a":"}"} the quoted brace is passed over and the last one ends the document. Both kinds share
// one counter, so a mismatch such as [} also ends it and is left for the JSON parser to refuse.
jsonDocumentScanner::State jsonDocumentScanner::Feed(char c) {
  if (!started_) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return State::kMore;
    // A bare number or word has no closing byte to stop at, so only an object or array may start a
    // document.
    if (c != '{' && c != '[') return State::kInvalid;
    started_ = true;
    depth_ = 1;
    return State::kMore;
  }
  if (depth_ == 0) return State::kDone;
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return State::kMore;
  }
  switch (c) {
    case '"':
      in_string_ = true;
      break;
    case '{':
    case '[':
      ++depth_;
      break;
    case '}':
    case ']':
      if (--depth_ == 0) return State::kDone;
      break;
    default:
      break;
  }
  return State::kMore;
}

rpcClient::rpcClient(util::UniqueFd fd, SendFunc send)
    : fd_(fd.Release()), send_(std::move(send)) {
  if (!send_) send_ = [](int s, const struct msghdr* msg, int flags) { return ::sendmsg(s, msg, flags); };
}

rpcClient::~rpcClient() { (void)Close(); }

Error rpcClient::Call(const std::string& method, const callArg& arg, callResultSink* result) {
  std::lock_guard lock(mu_);
  std::vector<FilePtr> files;
  if (arg.Payload != nullptr) files = arg.Payload->filePayload();
  if (files.size() > static_cast<size_t>(maxFiles)) {
    return errord::Errorf("too many file descriptors: %d > %d", files.size(), maxFiles);
  }
  // Checked before any byte is written, so a refused call leaves the stream usable for the next
  // one.
  for (const auto& f : files) {
    if (!f || !f->fd.Valid()) return Error::FromErrno(EBADF);
  }
  if (fd_ < 0) return Error::FromErrno(EBADF);

  std::string data;
  try {
    nlohmann::ordered_json request;
    request["method"] = method;
    request["arg"] = arg.Arg;
    // Bytes that are not valid UTF-8 become the replacement character; the default handler would
    // throw on them.
    data = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (auto err = send(data, files)) return err;
  return receive(method, result);
}

Error rpcClient::send(const std::string& data, const std::vector<FilePtr>& files) {
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control;
  if (!files.empty()) {
    control.assign(CMSG_SPACE(files.size() * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that the buffer's CMSG_SPACE includes: 20 against
    // 24 bytes for one descriptor on 64-bit Linux.
    cmsg->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
    auto* out = reinterpret_cast<unsigned char*>(CMSG_DATA(cmsg));
    for (size_t i = 0; i < files.size(); ++i) {
      const int fd = files[i]->fd.Get();
      std::memcpy(out + i * sizeof(int), &fd, sizeof(int));
    }
  }
  size_t written = 0;
  while (true) {
    ssize_t n;
    do {
      // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE here instead of
      // giving EPIPE.
      n = send_(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::FromErrno(errno);
    if (n == 0) {
      return errord::Errorf("short urpc write: wrote %d of %d bytes", written, data.size());
    }
    written += static_cast<size_t>(n);
    if (written >= data.size()) return Error();
    // The descriptors went with the first part; the rest is plain data.
    iov = {const_cast<char*>(data.data()) + written, data.size() - written};
    // Left in place, the control data would pass the same descriptors again with every further
    // part.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
  }
}

Error rpcClient::receive(const std::string& method, callResultSink* result) {
  auto failed = [&](const Error& err) {
    return errord::Errorf("urpc method %q failed: %w", method, err);
  };
  char first = 0;
  struct iovec iov = {&first, 1};
  alignas(struct cmsghdr) char control[kControlBytes];
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    // Close-on-exec is set as the descriptors arrive, so a program started by another thread in
    // the meantime cannot inherit them.
    n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failed(Error::FromErrno(errno));

  // Take every descriptor first, so that none stays open whatever goes wrong below.
  std::vector<FilePtr> received;
  bool foreign = false;
  if (msg.msg_controllen > 0) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        foreign = true;
        continue;
      }
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* in = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, in + i * sizeof(int), sizeof(int));
        received.push_back(std::make_shared<File>(File{util::UniqueFd(fd), "runsc-urpc-fd"}));
      }
    }
  }
  if (foreign) return failed(Error::FromErrno(EINVAL));
  if (n == 0) return failed(errEOF);

  // The rest of the reply, byte by byte, so that nothing past it is read.
  jsonDocumentScanner scanner;
  std::string doc(1, first);
  auto state = scanner.Feed(first);
  while (state == jsonDocumentScanner::State::kMore) {
    char c;
    ssize_t r;
    do {
      r = ::read(fd_, &c, 1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return failed(Error::FromErrno(errno));
    // The peer closed in the middle of a reply, which is kept apart from errEOF, where no byte of
    // it came.
    if (r == 0) return failed(Error::New("unexpected EOF"));
    doc.push_back(c);
    state = scanner.Feed(c);
  }
  if (state == jsonDocumentScanner::State::kInvalid) {
    return failed(errord::Errorf("invalid character %q looking for beginning of value",
                                 std::string(1, doc.back())));
  }

  bool success = false;
  std::string remote;
  try {
    const auto reply = nlohmann::json::parse(doc);
    if (!reply.is_object()) return failed(Error::New("reply is not a JSON object"));
    // A missing or null "success" leaves the flag false, so the reply counts as a remote failure.
    if (auto it = reply.find("success"); it != reply.end() && !it->is_null()) {
      if (!it->is_boolean()) return failed(Error::New("reply member \"success\" is not a bool"));
      success = it->get<bool>();
    }
    if (auto it = reply.find("err"); it != reply.end() && !it->is_null()) {
      if (!it->is_string()) return failed(Error::New("reply member \"err\" is not a string"));
      remote = it->get<std::string>();
    }
    // Decoding comes before the look at "success", so a decode error is returned in place of the
    // remote one.
    if (auto it = reply.find("result");
        it != reply.end() && !it->is_null() && result != nullptr && result->Decode) {
      if (auto err = result->Decode(*it)) return failed(err);
    }
  } catch (const std::exception& e) {
    return failed(Error::New(e.what()));
  }
  if (result != nullptr && result->Payload != nullptr) {
    result->Payload->setFilePayload(std::move(received));
  }
  received.clear();
  if (!success) return remoteError(remote);
  return Error();
}

// Waits for a running Call through mu_, then leaves -1 behind: a second Close succeeds without
// doing anything, and a later Call gets EBADF.
Error rpcClient::Close() {
  std::lock_guard lock(mu_);
  std::lock_guard fd_lock(fd_mu_);
  if (fd_ < 0) return Error();
  util::UniqueFd fd(std::exchange(fd_, -1));
  return fd.Close();
}

// Must not take mu_, which the blocked Call holds. The shutdown ends that call's receive while the
// descriptor itself stays open until Close.
Error rpcClient::Interrupt() {
  std::lock_guard fd_lock(fd_mu_);
  if (fd_ < 0) return Error();
  if (::shutdown(fd_, SHUT_RDWR) < 0 && errno != ENOTCONN && errno != EINVAL) {
    return Error::FromErrno(errno);
  }
  return Error();
}

errord::Result<std::unique_ptr<controlRPC>> connectRPC(const std::string& path) {
  // The socket and connect errors are returned as the system gave them; the caller names the
  // sandbox.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::FromErrno(errno);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path[0] == '\0';
  // On Linux sun_path holds 108 bytes: a file path may use 107, since its NUL needs one, while an
  // abstract name may use all 108.
  if (path.empty() || path.size() > sizeof(addr.sun_path) - (abstract ? 0 : 1)) {
    return Error::FromErrno(EINVAL);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  if (::connect(fd.Get(), reinterpret_cast<const struct sockaddr*>(&addr), len) < 0) {
    return Error::FromErrno(errno);
  }
  return std::unique_ptr<controlRPC>(std::make_unique<rpcClient>(std::move(fd)));
}

}  // namespace corvalod::runtime::runsc
