/*
 * Serves a Worker over HTTP/1.x on a Unix socket. ServeHttp accepts connections and gives each one
 * a thread, where serveConn reads a request, looks its path up in a fixed table, and writes the
 * answer before it reads the next. The POST routes decode JSON into string fields and call the
 * Worker; the GET routes list its state as JSON. Connection threads call the Worker without a lock
 * here, so it must accept concurrent calls. mu_ guards shutdown_, the connection list and the
 * set-up of the listener; Shutdown cancels the context that Accept and the connections use, and
 * the destructor joins the threads.
 */
#include "pkg/imagemanager/httpfront/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/imagemanager/oci/metadata_store.h"

namespace corvalod::imagemanager::httpfront {
namespace {

using errord::Error;
using errord::Errorf;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Bounds one unfinished line as well as the sum of the request line and headers.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A body is held in memory whole, so a Content-Length above this 64 MiB is refused before the body
// is read.
constexpr size_t kMaxBodyBytes = 64 << 20;

// Compact output. Invalid UTF-8 in a string is replaced, because the default handler would throw,
// and nothing on the connection thread catches that.
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// ---- request records --------------------------------------------------------------------------

// The member for `key`: the exact key, else one that differs only in ASCII letter case.
const Json* member(const Json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Only the document's key is lowered, so `key` must itself be lower case: "Image_URL" matches
  // image_url. If several keys differ only in case, the first in the object's sorted order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (util::ToLower(it.key()) == key) return &*it;
  }
  return nullptr;
}

// Decodes the first JSON value of `body` into string fields: unknown keys are ignored, missing
// keys and nulls leave a field empty, any other type is refused.
bool decodeFields(const std::string& body, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  Json doc;
  try {
    // Extraction from a stream stops after the first value, so text behind it is no error, as it
    // would be with Json::parse. An empty body throws and is refused.
    std::istringstream in(body);
    in >> doc;
  } catch (const std::exception&) {
    return false;
  }
  // A literal null counts as an object without members: the route still calls the Worker, with
  // empty fields.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  for (const auto& [key, out] : fields) {
    const Json* v = member(doc, key);
    if (!v || v->is_null()) continue;
    // Fields handled earlier in the list are already written at this point, so the caller must
    // drop the request on false, as postRoute does.
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
  }
  return true;
}

// ---- responses --------------------------------------------------------------------------------

struct response {
  int status = 200;
  std::string body;
};

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

// Uses gmtime_r with its own buffer because several connection threads may format a date at once.
std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string contentType(const std::string& body) {
  // What a sniffing server would say: every body here is text, JSON included.
  return body.empty() ? "" : "text/plain; charset=utf-8";
}

// Content-Length is the body's size in bytes and is what lets a client find the end of the answer
// on a connection that stays open. `close` must agree with what the caller does with the
// connection afterwards.
std::string encodeResponse(const response& r, bool close) {
  std::string out = errord::Sprintf("HTTP/1.1 %d %s\r\n", r.status, reason(r.status));
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (const std::string ct = contentType(r.body); !ct.empty()) out += "Content-Type: " + ct + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// ---- routes -----------------------------------------------------------------------------------

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

using handler = std::function<response(Worker&, const std::string& body)>;

// wrongMethod is the body of the 400 answer that serveConn sends when the path matches but the
// method does not.
struct route {
  std::string method;
  std::string wrongMethod;
  handler run;
};

// A POST route: decode, call, log, answer.
template <typename Req, typename Call>
handler postRoute(std::function<bool(const std::string&, Req&)> decode, std::string badBody, std::string failure,
                  std::string logLine, Call call) {
  // Captures by value, since the handler is kept in the table long after the arguments of
  // postRoute are gone.
  return [=](Worker& w, const std::string& body) -> response {
    Req req;
    // A body that does not decode is answered before the clock starts, so it leaves no log line
    // and never reaches the Worker.
    if (!decode(body, req)) return {400, badBody};
    const auto start = std::chrono::steady_clock::now();
    auto [err, out] = call(w, req);
    // Logged before err is looked at, so successes and failures both get a line. The time covers
    // the Worker call alone. logLine must take the seconds first and the error second.
    logging::Infof(logLine, seconds(std::chrono::steady_clock::now() - start), err);
    if (err) return {500, errord::Sprintf(failure, err.Message())};
    return {200, out};
  };
}

// Turns a Result into the error and body pair that postRoute expects; the body is not used when
// the error is set.
std::pair<Error, std::string> mountInfoOrError(const errord::Result<api::MountInfo>& r) {
  if (!r) return {r.error(), ""};
  return {Error(), api::MarshalMountInfo(*r)};
}

// Builds the path table. Paths, field names and messages here are what clients send and see, so a
// change to them changes the protocol. The field lists point into the request object that
// postRoute holds during the decode.
std::map<std::string, route> routes() {
  std::map<std::string, route> m;
  m["/oss_mount"] = {"POST", "mount only support post method",
                     postRoute<api::OSSMountRequest>(
                         [](const std::string& b, api::OSSMountRequest& r) {
                           return decodeFields(b, {{"mount_point", &r.MountPoint},
                                                   {"endpoint", &r.Endpoint},
                                                   {"bucket", &r.Bucket},
                                                   {"object", &r.Object},
                                                   {"access_key_id", &r.AccessKeyID},
                                                   {"access_key_secret", &r.AccessKeySecret}});
                         },
                         "invalid oss mount request format", "failed to mount, err = %s",
                         "do mount take %.6f s, err = %v",
                         [](Worker& w, const api::OSSMountRequest& r) { return mountInfoOrError(w.MountOSS(r)); })};
  m["/oss_umount"] = {"POST", "unmount only support post method",
                      postRoute<api::OSSUmountRequest>(
                          [](const std::string& b, api::OSSUmountRequest& r) {
                            return decodeFields(b, {{"endpoint", &r.Endpoint}, {"bucket", &r.Bucket}, {"object", &r.Object}});
                          },
                          "invalid oss unmount request format", "failed to unmount, err = %s",
                          "do umount take %.6f s, err = %v",
                          [](Worker& w, const api::OSSUmountRequest& r) { return mountInfoOrError(w.UnmountOSS(r)); })};
  m["/nydus_mount"] = {"POST", "nydus_mount only supports post method",
                       postRoute<api::NydusMountRequest>(
                           [](const std::string& b, api::NydusMountRequest& r) {
                             return decodeFields(b, {{"image_url", &r.ImageURL}, {"mount_point", &r.MountPoint}});
                           },
                           "invalid nydus mount request format", "failed to mount nydus image, err = %s",
                           "do nydus_mount take %.6f s, err = %v",
                           [](Worker& w, const api::NydusMountRequest& r) { return mountInfoOrError(w.MountNydus(r)); })};
  m["/nydus_umount"] = {"POST", "nydus_umount only supports post method",
                        postRoute<api::NydusUmountRequest>(
                            [](const std::string& b, api::NydusUmountRequest& r) {
                              return decodeFields(b, {{"image_url", &r.ImageURL}});
                            },
                            "invalid nydus unmount request format", "failed to unmount nydus image, err = %s",
                            "do nydus_umount take %.6f s, err = %v",
                            [](Worker& w, const api::NydusUmountRequest& r) {
                              return mountInfoOrError(w.UnmountNydus(r));
                            })};
  m["/oci_mount"] = {"POST", "oci_mount only supports post method",
                     postRoute<api::OCIMountRequest>(
                         [](const std::string& b, api::OCIMountRequest& r) {
                           return decodeFields(b, {{"image_url", &r.ImageURL}});
                         },
                         "invalid oci mount request format", "failed to mount oci image, err = %s",
                         "do oci_mount take %.6f s, err = %v",
                         [](Worker& w, const api::OCIMountRequest& r) -> std::pair<Error, std::string> {
                           // Written out by hand because the result is an OCI response and not the
                           // MountInfo that mountInfoOrError takes.
                           auto out = w.MountOCI(r);
                           if (!out) return {out.error(), ""};
                           return {Error(), api::MarshalOCIMountResponse(*out)};
                         })};
  m["/oci_umount"] = {"POST", "oci_umount only supports post method",
                      postRoute<api::OCIUmountRequest>(
                          [](const std::string& b, api::OCIUmountRequest& r) {
                            return decodeFields(b, {{"image_url", &r.ImageURL}});
                          },
                          "invalid oci umount request format", "failed to umount oci image, err = %s",
                          "do oci_umount take %.6f s, err = %v",
                          [](Worker& w, const api::OCIUmountRequest& r) {
                            // The call yields only an error, so success is answered with the plain
                            // text ok; postRoute ignores that text when the error is set.
                            return std::pair<Error, std::string>{w.UnmountOCI(r), "ok"};
                          })};
  m["/cleanup_daemon"] = {"POST", "cleanup_daemon only supports post method",
                          postRoute<api::CleanupDaemonRequest>(
                              [](const std::string& b, api::CleanupDaemonRequest& r) {
                                return decodeFields(b, {{"daemon_id", &r.DaemonID}});
                              },
                              "invalid cleanup daemon request format", "failed to cleanup daemon, err = %s",
                              "do cleanup_daemon take %.6f s, err = %v",
                              [](Worker& w, const api::CleanupDaemonRequest& r) {
                                return std::pair<Error, std::string>{w.CleanupDaemon(r), "ok"};
                              })};
  m["/list_daemons"] = {"GET", "list_daemons only supports GET method", [](Worker& w, const std::string&) -> response {
                          const auto start = std::chrono::steady_clock::now();
                          std::vector<api::DaemonInfo> list = w.ListDaemons();
                          // ListDaemons returns a plain list and so has no failure to report; the
                          // empty Error keeps the log line in the same form as the other routes.
                          logging::Infof("do list_daemons take %.6f s, err = %v",
                                         seconds(std::chrono::steady_clock::now() - start), Error());
                          OJson out = OJson::array();
                          for (const api::DaemonInfo& d : list) {
                            // ordered_json writes members in the order they are assigned, so these
                            // lines fix the order in the answer.
                            OJson j;
                            j["id"] = d.ID;
                            j["name"] = d.Name;
                            j["mount_point"] = d.MountPoint;
                            j["source_type"] = d.SourceType;
                            j["is_alive"] = d.IsAlive;
                            out.push_back(std::move(j));
                          }
                          return {200, dump(out)};
                        }};
  m["/list_oci_mounts"] = {"GET", "list_oci_mounts only supports GET method",
                           [](Worker& w, const std::string&) -> response {
                             const auto start = std::chrono::steady_clock::now();
                             auto list = w.ListMountedOCIImages();
                             // Copied out first so that the log line can show it; the list is
                             // dereferenced only once err is known to be empty.
                             const Error err = list ? Error() : list.error();
                             logging::Infof("do list_oci_mounts take %.6f s, err = %v",
                                            seconds(std::chrono::steady_clock::now() - start), err);
                             if (err) return {500, errord::Sprintf("failed to list oci mounts, err = %s", err.Message())};
                             OJson out;
                             // Set before the loop so that an empty list is sent as
                             // {"image_urls":[]} and not as a null.
                             out["image_urls"] = OJson::array();
                             for (const std::string& u : *list) out["image_urls"].push_back(u);
                             return {200, dump(out)};
                           }};
  m["/list_oci_mount_details"] = {
      "GET", "list_oci_mount_details only supports GET method", [](Worker& w, const std::string&) -> response {
        const auto start = std::chrono::steady_clock::now();
        auto list = w.ListMountedOCIDetails();
        const Error err = list ? Error() : list.error();
        logging::Infof("do list_oci_mount_details take %.6f s, err = %v",
                       seconds(std::chrono::steady_clock::now() - start), err);
        if (err) return {500, errord::Sprintf("failed to list oci mount details, err = %s", err.Message())};
        OJson out;
        out["mounts"] = OJson::array();
        for (const oci::OciMountRecord& r : *list) {
          // The record is already marshalled to text; parsing it again embeds it as a JSON object,
          // where pushing the text would give a quoted string. The false argument keeps a parse
          // failure from throwing.
          out["mounts"].push_back(OJson::parse(oci::MarshalMountRecord(r), nullptr, false));
        }
        return {200, dump(out)};
      }};
  return m;
}

// ---- reading requests -------------------------------------------------------------------------

struct request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keepAlive = true;
};

// closed means that no answer can or need be sent. serveConn answers tooLarge with 413 and bad
// with 400, then ends the connection.
enum class readState { ok, closed, bad, tooLarge };

// Buffers one connection's input. A read may bring in the start of the next request, so one reader
// must live as long as the connection; a new one per request would lose those bytes. The unread
// part of buf_ begins at off_, which never passes its end.
class connReader {
 public:
  explicit connReader(util::UnixConn& conn) : conn_(conn) {}

  // Up to and including "\r\n"; false at the end of the stream.
  bool line(std::string& out, size_t limit) {
    for (;;) {
      if (size_t p = buf_.find("\r\n", off_); p != std::string::npos) {
        out = buf_.substr(off_, p - off_);
        off_ = p + 2;
        return true;
      }
      // Checked only when no line end is buffered, so it bounds how much an unfinished line can
      // pile up, give or take one read.
      if (buf_.size() - off_ > limit) return false;
      if (!fill()) return false;
    }
  }
  // Appends to `out` and does not clear it, which is how readChunked joins its chunks into one
  // body.
  bool bytes(std::string& out, size_t n) {
    while (buf_.size() - off_ < n) {
      if (!fill()) return false;
    }
    out.append(buf_, off_, n);
    off_ += n;
    return true;
  }
  // Tells whether bytes have arrived that nobody has consumed yet.
  bool buffered() const { return buf_.size() > off_; }

 private:
  bool fill() {
    // Consumed bytes are dropped before more are added, so the buffer holds only unread data. This
    // shifts positions in buf_, which is why line searches again from off_ after a fill.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    char tmp[16 * 1024];
    auto n = conn_.Read(tmp, sizeof tmp);
    // A read error and the end of the stream look the same to callers.
    if (!n || *n == 0) return false;
    buf_.append(tmp, *n);
    return true;
  }

  util::UnixConn& conn_;
  std::string buf_;
  size_t off_ = 0;
};

// Accepts a number only if it fills the whole trimmed text. In base 16 "1a" gives 26, while "0x10"
// fails because parsing stops at the x. A sign, an empty text or a value too big for size_t is
// refused too.
bool parseSize(std::string_view s, int base, size_t& out) {
  s = util::TrimASCIISpace(s);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

readState readChunked(connReader& r, std::string& body) {
  for (;;) {
    std::string line;
    if (!r.line(line, 4096)) return readState::bad;
    size_t n = 0;
    // Anything from a semicolon on is a chunk extension and is ignored: "1a;name=x" announces 26
    // bytes.
    if (!parseSize(line.substr(0, line.find(';')), 16, n)) return readState::bad;
    // The zero-sized chunk ends the data; the trailer lines still follow it.
    if (n == 0) break;
    if (body.size() + n > kMaxBodyBytes) return readState::tooLarge;
    if (!r.bytes(body, n)) return readState::bad;
    // The line end behind the data is not part of the chunk's size, so it is consumed and checked
    // separately. Left in the buffer, it would be read as an empty size line.
    std::string crlf;
    if (!r.bytes(crlf, 2) || crlf != "\r\n") return readState::bad;
  }
  // Trailer fields are read and thrown away up to the blank line, so that the next request starts
  // at the right byte.
  for (;;) {  // trailers
    std::string line;
    if (!r.line(line, kMaxHeaderBytes)) return readState::bad;
    if (line.empty()) return readState::ok;
  }
}

readState readRequest(connReader& r, util::UnixConn& conn, request& req) {
  std::string line;
  // Blank lines before a request line are tolerated.
  do {
    // An end with nothing buffered is a client that simply left between requests; leftover bytes
    // mean a request line that was cut off or too long.
    if (!r.line(line, kMaxHeaderBytes)) return r.buffered() ? readState::bad : readState::closed;
  } while (line.empty());
  std::vector<std::string_view> parts = util::Split(line, ' ');
  // Exactly three parts are needed, so a doubled space, which yields an empty fourth part, is
  // refused.
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || !parts[2].starts_with("HTTP/1.")) {
    return readState::bad;
  }
  // The parts are views into `line`, so they must be copied here, before the header loop reuses
  // that string.
  req.method = parts[0];
  req.target = parts[1];
  req.version = parts[2];
  size_t headerBytes = line.size();
  for (;;) {
    if (!r.line(line, kMaxHeaderBytes)) return readState::bad;
    headerBytes += line.size();
    if (headerBytes > kMaxHeaderBytes) return readState::tooLarge;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return readState::bad;
    std::string name = util::ToLower(line.substr(0, colon));
    std::string value(util::TrimASCIISpace(line.substr(colon + 1)));
    // Repeated headers are joined into one value. Two Content-Length headers of 5 become "5, 5",
    // which parseSize then refuses.
    auto [it, fresh] = req.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  const std::string connection = util::ToLower(req.headers["connection"]);
  // HTTP/1.0 closes unless the client asks for keep-alive; later 1.x versions stay open unless it
  // asks for close. An absent header reads as an empty string and so gives the default.
  req.keepAlive = req.version == "HTTP/1.0" ? connection == "keep-alive" : connection != "close";

  const bool chunked = util::ToLower(req.headers["transfer-encoding"]).find("chunked") != std::string::npos;
  size_t length = 0;
  // Content-Length is neither parsed nor used when the body is chunked. Its presence is tested
  // with contains first, because indexing the map would insert an empty value, which parseSize
  // refuses.
  if (!chunked && req.headers.contains("content-length") && !parseSize(req.headers["content-length"], 10, length)) {
    return readState::bad;
  }
  if (length > kMaxBodyBytes) return readState::tooLarge;
  // A client that sent this header may hold its body back until it sees the interim answer, so it
  // must go out before the body is read. If body bytes are already buffered, the client is not
  // waiting and the answer is skipped.
  if ((chunked || length > 0) && util::ToLower(req.headers["expect"]) == "100-continue" && !r.buffered()) {
    if (conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return readState::closed;
  }
  if (chunked) return readChunked(r, req.body);
  if (length > 0 && !r.bytes(req.body, length)) return readState::bad;
  return readState::ok;
}

}  // namespace

// ---- the server -------------------------------------------------------------------------------

Server::Server(std::shared_ptr<Worker> worker) : worker_(std::move(worker)), stop_(util::WithCancel(util::Background())) {}

Server::~Server() {
  // Has to come before the joins: a thread waiting for the next request on an idle connection ends
  // only when its context is cancelled.
  Shutdown();
  std::list<connThread> conns;
  {
    std::lock_guard g(mu_);
    // The list is taken out under the lock and joined without it, so mu_ is not held while a
    // running request finishes.
    conns.swap(conns_);
  }
  for (connThread& c : conns) c.thread.join();
}

void Server::Shutdown() {
  std::lock_guard g(mu_);
  // Set under mu_ and before the wake-up, so that ServeHttp, once its Accept returns, finds the
  // flag and reports ErrEOF instead of the accept error.
  shutdown_ = true;
  stop_.second();
  if (listening_) listener_.Shutdown();
}

// Joins the threads whose connection has ended. Without it the list would grow with each
// connection until the server is destroyed.
void Server::reapFinished() {
  std::list<connThread> finished;
  {
    std::lock_guard g(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      // splice moves the node to the other list without copying the thread; `next` was taken
      // beforehand because the moved node's successor belongs to `finished`.
      if (it->done->load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // done is the last thing a thread sets, so these joins hardly wait, and they happen outside the
  // lock.
  for (connThread& c : finished) c.thread.join();
}

Error Server::ServeHttp(const std::string& socketPath) {
  if (socketPath.empty()) return Error::New("empty socket path");
  struct stat st {};
  // A socket file left by an earlier run would make the bind fail with an address in use.
  if (::lstat(socketPath.c_str(), &st) == 0) (void)::unlink(socketPath.c_str());
  {
    std::lock_guard g(mu_);
    // The check and the storing of the listener happen under one hold of mu_. A Shutdown therefore
    // either came first and is seen here, or comes later and finds listening_ set.
    if (shutdown_) return util::ErrEOF;
    auto l = util::UnixListener::Listen(socketPath);
    if (!l) return Errorf("failed to create unix socket %s: %w", socketPath, l.error());
    listener_ = std::move(*l);
    listening_ = true;
  }
  // The socket goes with the listener, as a listener that made its file removes it on close.
  struct unlinkOnReturn {
    std::string path;
    ~unlinkOnReturn() { (void)::unlink(path.c_str()); }
  } cleanup{socketPath};
  for (;;) {
    auto conn = listener_.Accept(stop_.first);
    if (!conn) {
      std::lock_guard g(mu_);
      // An Accept that fails without a shutdown ends the server with that error.
      return shutdown_ ? Error(util::ErrEOF) : conn.error();
    }
    // Reaping happens only when a connection arrives, so finished threads may stay in the list
    // until the next one.
    reapFinished();
    // Shared by the list entry and the thread, so the flag stays valid whichever of them lets go
    // first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard g(mu_);
    // Shutdown may have run since Accept returned. The connection is then dropped, so no thread
    // starts after the shutdown.
    if (shutdown_) return util::ErrEOF;
    conns_.push_back(connThread{std::thread([this, c = std::move(*conn), done]() mutable {
                                  serveConn(std::move(c));
                                  done->store(true);
                                }),
                                done});
  }
}

void Server::serveConn(util::UnixConn conn) {
  // Built on first use; the language makes that initialization thread-safe, and the table is only
  // read afterwards, so connection threads share it without a lock.
  static const std::map<std::string, route> table = routes();
  conn.SetContext(stop_.first);
  connReader reader(conn);
  for (;;) {
    // A fresh request each round, since headers and body are added to what is already there and
    // must not carry over.
    request req;
    const readState st = readRequest(reader, conn, req);
    if (st == readState::closed) return;
    if (st != readState::ok) {
      // After a malformed or oversized request the start of the next one is unknown, so the
      // connection is closed after the answer.
      const response bad = st == readState::tooLarge ? response{413, "request too large"} : response{400, "bad request"};
      (void)conn.WriteAll(encodeResponse(bad, true));
      return;
    }
    // The query is cut off for the lookup: "/list_daemons?x=1" finds "/list_daemons". Without a
    // question mark find gives npos and the whole target is kept.
    std::string path = req.target.substr(0, req.target.find('?'));
    response resp;
    auto it = table.find(path);
    if (it == table.end()) {
      resp = {404, "404 page not found\n"};
    } else if (req.method != it->second.method) {
      resp = {400, it->second.wrongMethod};
    } else {
      resp = it->second.run(*worker_, req.body);
    }
    // WriteAll gives an error when the client is gone; there is nobody left to answer.
    if (conn.WriteAll(encodeResponse(resp, !req.keepAlive))) return;
    if (!req.keepAlive) return;
  }
}

// Blocks until listening or accepting fails, since no caller can reach this local server to shut
// it down. Its destructor then waits for the open connections' threads before the error is
// returned.
Error ServeHttp(std::shared_ptr<Worker> worker, const std::string& socketPath) {
  Server server(std::move(worker));
  return server.ServeHttp(socketPath);
}

}  // namespace corvalod::imagemanager::httpfront
