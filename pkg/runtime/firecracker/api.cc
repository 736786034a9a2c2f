/*
 * Drives the Firecracker API with JSON requests, written as plain HTTP/1.1 over a Unix socket with
 * a new connection for each. A request goes out whole; the answer's head is then parsed line by
 * line, which decides how the body is framed and read. Head and body come through one shared
 * buffer, so nothing may read the connection around it. Transport failures and HTTP failures
 * travel apart until the request method adds the verb and path to either. Above that sit the
 * snapshot calls and the ordered sequence that boots a VM.
 */
#include "pkg/runtime/firecracker/api.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/util/strings.h"
#include "internal/util/unix_conn.h"
#include "pkg/runtime/firecracker/poll_ticker.h"

namespace corvalod::runtime::firecracker {
namespace {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

// The host part of every request URL; the connection always goes to the Unix socket.
constexpr std::string_view kPlaceholderHost = "localhost";
// Bounds on what the client reads of an answer's head, so that a broken VMM cannot make it
// buffer without end.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// A buffered reader of one HTTP answer on a connection.
class answerReader {
 public:
  // Keeps a reference, so the connection must outlive the reader. The reader may take more from
  // the connection than it has handed out, such as the start of a body that arrived with the
  // headers.
  explicit answerReader(util::UnixConn& conn) : conn_(conn) {}

  // A line without its CRLF (or LF); `limit` bytes at most.
  errord::Result<std::string> Line(size_t limit) {
    // Gathers the line across refills, since it may begin in one buffer and end in the next. If
    // the stream ends midway, the part read so far is dropped and the caller gets ErrEOF.
    std::string line;
    for (;;) {
      if (pos_ == buf_.size()) {
        if (auto err = fill()) return err;
      }
      const size_t nl = buf_.find('\n', pos_);
      const size_t end = nl == std::string::npos ? buf_.size() : nl;
      line.append(buf_, pos_, end - pos_);
      pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
      // Checked after each piece, so a line without an end holds at most `limit` plus one buffer
      // of 16384 bytes. The count includes the CR but not the LF.
      if (line.size() > limit) return Error::New("HTTP answer header is too long");
      if (nl != std::string::npos) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    }
  }

  // Up to `n` bytes; 0 at the end of the stream.
  errord::Result<size_t> Read(char* out, size_t n) {
    // Refills at most once and only when the buffer is used up, so the result may be shorter than
    // `n` while more is to come. For 0 to mean the end, `n` must be above 0.
    if (pos_ == buf_.size()) {
      if (auto err = fill()) {
        if (errord::Is(err, util::ErrEOF)) return size_t{0};
        return err;
      }
    }
    const size_t take = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, take, out);
    pos_ += take;
    return take;
  }

 private:
  // Overwrites the buffer, so it may be called only when all of it has been consumed.
  Error fill() {
    buf_.resize(16384);
    pos_ = 0;
    auto n = conn_.Read(buf_.data(), buf_.size());
    if (!n) {
      // An empty buffer with pos_ at 0 reads as used up; left at its full size, it would pass for
      // 16384 bytes of data.
      buf_.clear();
      return n.error();
    }
    buf_.resize(*n);
    if (*n == 0) return Error(util::ErrEOF);
    return {};
  }

  util::UnixConn& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

// The body of an answer, however it is framed.
class bodyReader {
 public:
  // kLength ends after a counted number of bytes, kChunked at a chunk of size 0, and kToEnd when
  // the peer closes the connection.
  enum class Framing { kNone, kLength, kChunked, kToEnd };
  bodyReader(answerReader& in, Framing framing, uint64_t length)
      : in_(in), framing_(framing), left_(length) {}

  // Up to `n` bytes of the body; 0 once it has ended.
  errord::Result<size_t> Read(char* out, size_t n) {
    switch (framing_) {
      case Framing::kNone:
        return size_t{0};
      case Framing::kToEnd:
        return in_.Read(out, n);
      case Framing::kLength: {
        if (left_ == 0) return size_t{0};
        // Never asks for more than the body has left. A stream that ends before the count is used
        // up is an error, not a short body.
        auto got = in_.Read(out, std::min<uint64_t>(n, left_));
        if (!got) return got;
        if (*got == 0) return Error(util::ErrUnexpectedEOF);
        left_ -= *got;
        return got;
      }
      case Framing::kChunked: {
        // Remembers the end, so that a further call does not look for another size line on the
        // connection.
        if (done_) return size_t{0};
        if (left_ == 0) {
          // The line break to skip belongs to the chunk before, so there is none ahead of the
          // first size line.
          if (started_) {
            auto crlf = in_.Line(2);  // the CRLF after a chunk's data
            if (!crlf) return crlf.error();
          }
          started_ = true;
          auto size_line = in_.Line(1024);
          if (!size_line) return size_line.error();
          std::string_view hex = util::TrimASCIISpace(*size_line);
          // Drops chunk extensions: "1a;name=x" leaves "1a", which is 26 bytes.
          hex = hex.substr(0, hex.find(';'));
          uint64_t size = 0;
          auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
          // The whole text has to be a hexadecimal number that fits 64 bits; "1g" stops at the g
          // and is refused.
          if (ec != std::errc() || p != hex.data() + hex.size() || hex.empty()) {
            return Errorf("malformed chunked encoding: %q", *size_line);
          }
          if (size == 0) {
            done_ = true;
            return size_t{0};
          }
          left_ = size;
        }
        // One call serves data from one chunk only. With 26 bytes left, a 4096-byte request gets
        // at most 26, and the call after the last of them reads the next size line.
        auto got = in_.Read(out, std::min<uint64_t>(n, left_));
        if (!got) return got;
        if (*got == 0) return Error(util::ErrUnexpectedEOF);
        left_ -= *got;
        return got;
      }
    }
    return size_t{0};
  }

 private:
  answerReader& in_;
  Framing framing_;
  // Bytes still to come: of the whole body for kLength, of the current chunk for kChunked. The
  // other framings do not use it.
  uint64_t left_;
  bool started_ = false;
  bool done_ = false;
};

struct statusLine {
  int code = 0;
  std::string text;  // "400 Bad Request"
};

// Splits after the first space: "HTTP/1.1 400 Bad Request" gives code 400 and the text "400 Bad
// Request". The reason may be missing, so "HTTP/1.1 204" is accepted too.
errord::Result<statusLine> parseStatusLine(const std::string& line) {
  // "HTTP/1.1 400 Bad Request"
  auto bad = [&] { return Errorf("malformed HTTP status line %q", line); };
  if (!line.starts_with("HTTP/")) return bad();
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return bad();
  std::string rest(util::TrimASCIISpace(std::string_view(line).substr(sp + 1)));
  if (rest.size() < 3) return bad();
  int code = 0;
  // Reads exactly three characters. The check of the fourth keeps "4000 X" from passing as 400.
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + 3, code);
  if (ec != std::errc() || p != rest.data() + 3 || (rest.size() > 3 && rest[3] != ' ')) {
    return bad();
  }
  return statusLine{code, rest};
}

// Sends the request and reads the answer; a transport failure comes back as the error, an
// answer of 400 or above as the error text's tail in `failure`.
Error exchange(const util::Context& ctx, const std::string& socket_path, std::string_view method,
               std::string_view path, const std::string& body, std::string& failure) {
  auto conn = util::UnixConn::Dial(ctx, socket_path);
  if (!conn) return conn.error();
  // The dial took the context as an argument; this hands it to the connection for the write and
  // the reads below.
  conn->SetContext(ctx);
  std::string head;
  head.reserve(256 + body.size());
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head.append("Host: ").append(kPlaceholderHost).append("\r\n");
  head.append("User-Agent: corvalod\r\n");
  head.append("Content-Type: application/json\r\n");
  head.append("Accept: application/json\r\n");
  head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Asks the server to close after its answer, as the connection is not used again. An answer
  // without a length or chunks ends only with that close.
  head.append("Connection: close\r\n\r\n");
  head.append(body);
  if (auto err = conn->WriteAll(head)) return err;

  answerReader in(*conn);
  statusLine status;
  bodyReader::Framing framing = bodyReader::Framing::kToEnd;
  uint64_t length = 0;
  for (;;) {
    auto line = in.Line(kMaxHeaderBytes);
    if (!line) {
      if (errord::Is(line.error(), util::ErrEOF)) return Error(util::ErrUnexpectedEOF);
      return line.error();
    }
    auto parsed = parseStatusLine(*line);
    if (!parsed) return parsed.error();
    status = *parsed;
    // Reset for each answer, so that the headers of an interim answer do not decide how the real
    // one is framed.
    framing = bodyReader::Framing::kToEnd;
    length = 0;
    // Line bounds a single header; this sum bounds all of them together, so many short ones cannot
    // add up without limit.
    size_t header_bytes = 0;
    for (;;) {
      auto h = in.Line(kMaxHeaderBytes);
      if (!h) {
        // A stream that ends inside the head is a broken answer, so the plain end of file becomes
        // an unexpected one.
        if (errord::Is(h.error(), util::ErrEOF)) return Error(util::ErrUnexpectedEOF);
        return h.error();
      }
      if (h->empty()) break;
      header_bytes += h->size();
      if (header_bytes > kMaxHeaderBytes) return Error::New("HTTP answer header is too long");
      const size_t colon = h->find(':');
      if (colon == std::string::npos) return Errorf("malformed HTTP header %q", *h);
      // Header names ignore case in HTTP, so they are compared in lower case.
      const std::string name = util::ToLower(util::TrimASCIISpace(std::string_view(*h).substr(0, colon)));
      const std::string_view value = util::TrimASCIISpace(std::string_view(*h).substr(colon + 1));
      if (name == "transfer-encoding" && util::ToLower(value) == "chunked") {
        framing = bodyReader::Framing::kChunked;
      } else if (name == "content-length" && framing != bodyReader::Framing::kChunked) {
        // The type is unsigned and the whole value must be used: "-1", "12a", an empty value and a
        // number beyond 64 bits all fail.
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || p != value.data() + value.size()) {
          return Errorf("bad Content-Length %q", value);
        }
        framing = bodyReader::Framing::kLength;
      }
    }
    // Interim answers (100 Continue and the like) are followed by the real one.
    if (status.code >= 100 && status.code < 200 && status.code != 101) continue;
    break;
  }
  // These statuses carry no body whatever their headers say. Of the 1xx answers only 101 gets
  // here, since the loop skips the others. Without this, a 204 without a length would be read
  // until the peer closes.
  if (status.code == 204 || status.code == 304 || (status.code >= 100 && status.code < 200)) {
    framing = bodyReader::Framing::kNone;
  }
  bodyReader body_in(in, framing, length);
  char buf[4096];
  // Everything below 400 is a success, redirects included, and leaves `failure` as the caller
  // passed it.
  if (status.code < 400) {
    // Read to the end and dropped; what goes wrong after the status no longer matters.
    for (;;) {
      auto n = body_in.Read(buf, sizeof(buf));
      if (!n || *n == 0) break;
    }
    return {};
  }
  std::string kept;
  // Keeps at most kAPIErrorBodyLimit bytes and leaves the rest unread. A read error just ends the
  // text, because the status already tells that the request failed.
  while (kept.size() < kAPIErrorBodyLimit) {
    auto n = body_in.Read(buf, std::min(sizeof(buf), kAPIErrorBodyLimit - kept.size()));
    if (!n || *n == 0) break;
    kept.append(buf, *n);
  }
  // Never empty, as the status text has at least its three-character code. The request method
  // relies on this to tell an HTTP failure from a success.
  failure = status.text + ": " + std::string(util::TrimSpace(kept));
  return {};
}

// No drive is marked as the root device, so finding the root is left to the initrd and the boot
// arguments. Empty engine and cache settings are left out of the body, which leaves them to the
// VMM's defaults.
Json driveBody(const firecrackerDrive& d) {
  Json body{{"drive_id", d.ID},
            {"path_on_host", d.Path},
            {"is_root_device", false},
            {"is_read_only", d.ReadOnly}};
  if (!d.IOEngine.empty()) body["io_engine"] = d.IOEngine;
  if (!d.CacheType.empty()) body["cache_type"] = d.CacheType;
  return body;
}

}  // namespace

// Percent-encodes every byte outside the kept set. A slash is encoded, so an ID cannot add a path
// level: "a/b" becomes "a%2Fb", from 0x2F with high half 2 and low half 15.
std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 in a signed char would give a negative index into
  // kHex.
  for (unsigned char c : segment) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                      c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Being able to connect is the whole test: no request is sent, and the connection closes on
// return. Each dial is bounded to 50 ms so that one stuck attempt does not use up the context. On
// failure the context's error is reported, not that of the last dial.
Error firecrackerAPI::waitReady(const util::Context& ctx) const {
  pollTicker ticker(5ms);
  for (;;) {
    auto conn = util::UnixConn::Dial(ctx, socket_path_, util::Clock::now() + 50ms);
    if (conn) return {};
    if (auto err = ticker.Wait(ctx)) {
      return Errorf("wait for Firecracker API socket %s: %w", socket_path_, err);
    }
  }
}

Error firecrackerAPI::request(const util::Context& ctx, std::string_view method,
                              std::string_view path, const Json& body) const {
  // Invalid UTF-8, which a path on the host may contain, is replaced; with the default handler
  // dump would throw.
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string failure;
  // The cause is wrapped here, so callers can still tell a deadline or a cancellation. An answer
  // of 400 or above, below, has only its text.
  if (auto err = exchange(ctx, socket_path_, method, path, text, failure)) {
    return Errorf("Firecracker %s %s: %w", method, path, err);
  }
  if (!failure.empty()) return Errorf("Firecracker %s %s returned %s", method, path, failure);
  return {};
}

// Sends the create call alone. Firecracker takes snapshots of a paused VM, so the caller must have
// paused it before.
Error firecrackerAPI::createSnapshot(const util::Context& ctx, const std::string& state_path,
                                     const std::string& mem_path,
                                     const std::string& fs_state_path,
                                     const std::string& snapshot_type) const {
  Json body{{"snapshot_type", snapshot_type},
            {"snapshot_path", state_path},
            {"mem_file_path", mem_path},
            {"deferred_sync", true}};
  if (!fs_state_path.empty()) body["fs_state_path"] = fs_state_path;
  return request(ctx, "PUT", "/snapshot/create", body);
}

Error firecrackerAPI::loadSnapshot(const util::Context& ctx, const std::string& state_path,
                                   const std::string& mem_path, const std::string& live_mem_path,
                                   const std::string& tap_name, const std::string& vsock_path,
                                   const std::string& virtiofsd_socket,
                                   const std::string& fs_state_path) const {
  // The virtiofsd socket decides the whole shape of the request. Without one, live_mem_path and
  // fs_state_path are not used and memory is loaded straight from mem_path.
  const bool shared = !virtiofsd_socket.empty();
  Json backend = shared ? Json{{"backend_type", "SharedFile"},
                               {"backend_path", live_mem_path},
                               {"source_path", mem_path}}
                        : Json{{"backend_type", "File"}, {"backend_path", mem_path}};
  // resume_vm lets the guest run as part of the load, so no start action follows. The overrides
  // put this host's tap device and socket in place of those recorded in the snapshot; "eth0" has
  // to match the interface ID given when the VM was first configured.
  Json body{{"snapshot_path", state_path},
            {"mem_backend", backend},
            {"track_dirty_pages", true},
            {"resume_vm", true},
            {"network_overrides", Json::array({Json{{"iface_id", "eth0"}, {"host_dev_name", tap_name}}})},
            {"vsock_override", Json{{"uds_path", vsock_path}}}};
  // The fs_id is the one under which configureFirecrackerVM registers the shared file system, so
  // both must change together.
  if (shared) {
    body["fs_override"] =
        Json{{"fs_id", "root"}, {"socket_path", virtiofsd_socket}, {"state_path", fs_state_path}};
  }
  return request(ctx, "PUT", "/snapshot/load", body);
}

// Configures a fresh VMM and starts it. The start comes last, because Firecracker takes the boot
// source, machine settings and devices only before it. The first failure returns at once and
// nothing is undone, so the caller is left with a partly configured VMM.
Error configureFirecrackerVM(const util::Context& ctx, const firecrackerAPI& client,
                             const std::string& kernel_path, const std::string& initrd_path,
                             const std::string& kernel_args, uint32_t vcpus, uint32_t mem_mib,
                             const std::string& tap_name, const std::string& guest_mac,
                             const std::string& vsock_path, const std::string& virtiofsd_socket,
                             const std::vector<firecrackerDrive>& drives) {
  if (auto err = client.request(ctx, "PUT", "/boot-source",
                                Json{{"kernel_image_path", kernel_path},
                                     {"initrd_path", initrd_path},
                                     {"boot_args", kernel_args}})) {
    return err;
  }
  // Tracking dirty pages from the start is what lets a later snapshot hold only the changed
  // memory.
  if (auto err = client.request(ctx, "PUT", "/machine-config",
                                Json{{"vcpu_count", vcpus},
                                     {"mem_size_mib", mem_mib},
                                     {"smt", false},
                                     {"track_dirty_pages", true}})) {
    return err;
  }
  if (!virtiofsd_socket.empty()) {
    if (auto err = client.request(
            ctx, "PUT", "/fs/root",
            Json{{"fs_id", "root"}, {"socket_path", virtiofsd_socket}, {"tag", "sandboxfs"}})) {
      return err;
    }
  }
  // The order of the list is kept because the guest names its disks by it: the first becomes
  // /dev/vda, the second /dev/vdb.
  for (const auto& d : drives) {
    // The ID is escaped in the path only; the body carries it as it is.
    if (auto err = client.request(ctx, "PUT", "/drives/" + escapePathSegment(d.ID), driveBody(d))) {
      return err;
    }
  }
  if (auto err = client.request(
          ctx, "PUT", "/network-interfaces/eth0",
          Json{{"iface_id", "eth0"}, {"host_dev_name", tap_name}, {"guest_mac", guest_mac}})) {
    return err;
  }
  // Every VM gets the same guest CID. That is no conflict, as the host reaches each one through
  // its own socket path.
  if (auto err = client.request(ctx, "PUT", "/vsock",
                                Json{{"guest_cid", 3}, {"uds_path", vsock_path}})) {
    return err;
  }
  return client.request(ctx, "PUT", "/actions", Json{{"action_type", "InstanceStart"}});
}

// A socket that is already gone counts as removed, so calling this twice, or before the VMM has
// created it, succeeds.
Error removeFirecrackerSocket(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Errorf("remove %s: %w", path, Error::FromErrno(errno));
}

}  // namespace corvalod::runtime::firecracker
