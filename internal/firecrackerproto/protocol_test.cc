/*
 * Tests the framing, the decoding of answers and the vsock handshake over real Unix sockets,
 * without a virtual machine. Frame tests write hand-made bytes into one end of a socketpair from a
 * helper thread and let the code under test read the other end. Handshake tests connect to Bridge,
 * a small server with a scripted reply. Threads are joined before their results are judged, and
 * most checks compare whole error messages, so a change of wording shows up here.
 */
#include "internal/firecrackerproto/protocol.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::firecrackerproto {
namespace {

using namespace std::chrono_literals;

// The two ends of a socketpair as connections.
std::pair<util::UnixConn, util::UnixConn> socketPair() {
  int fds[2];
  // EXPECT is used because ASSERT works only in functions that return void.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  return {util::UnixConn(util::UniqueFd(fds[0]), "a"), util::UnixConn(util::UniqueFd(fds[1]), "b")};
}

// Puts the bytes together independently of the code under test, so a mistake there is not mirrored
// here, and allows headers the writer would never produce. A length of 16777217 becomes 01 00 00
// 01.
std::string header(std::string_view magic, uint16_t version, uint16_t type, uint32_t length) {
  std::string h(magic);
  h += char(version >> 8);
  h += char(version & 0xFF);
  h += char(type >> 8);
  h += char(type & 0xFF);
  for (int shift : {24, 16, 8, 0}) h += char((length >> shift) & 0xFF);
  return h;
}

std::string frame(uint16_t type, std::string_view payload) {
  return header(Magic, Version, type, uint32_t(payload.size())) + std::string(payload);
}

// Sends `bytes` into one end of a socketpair from a thread of its own, then closes that end, and
// runs `read` on the other end.
template <typename Fn>
auto readFrom(const std::string& bytes, Fn read) {
  // Writing happens in a thread because a write larger than the socket buffer waits until someone
  // reads. `bytes` can be captured by reference since the thread is joined before this function
  // returns.
  auto [w, r] = socketPair();
  std::thread writer([w = std::move(w), &bytes]() mutable {
    (void)w.WriteAll(bytes);
    // Closing is what makes truncated input end: without it the reader would wait for the missing
    // bytes instead of seeing the end of the stream.
    w.Close();
  });
  auto result = read(r);
  writer.join();
  return result;
}

// Counts what reaches it; reports no progress when told to.
struct RecordingWriter : util::Writer {
  std::string data;
  bool stall = false;
  errord::Result<size_t> Write(const void* buf, size_t n) override {
    // Success with zero bytes, not an error: the case a write loop could repeat forever.
    if (stall) return size_t{0};
    data.append(static_cast<const char*>(buf), n);
    return n;
  }
};

TEST(Frame, HealthRequestIsTwelveBytes) {
  RecordingWriter w;
  ASSERT_FALSE(WriteMessage(w, MessageHealth));
  // The length 12 is given explicitly, because the literal contains NUL bytes and would otherwise
  // end after the magic. It holds the magic, version 2, type 1 and length 0.
  EXPECT_EQ(w.data, std::string("VOFC\x00\x02\x00\x01\x00\x00\x00\x00", 12));
}

TEST(Frame, LargestPayloadBothSides) {
  const std::string big(maxMessageSize, 'x');
  auto [w, r] = socketPair();
  // 16 MiB do not fit in the socket buffers, so writing and reading have to overlap.
  std::thread writer([&, w = std::move(w)]() mutable {
    EXPECT_FALSE(WriteMessagePayload(w, MessageConfigure, big));
  });
  auto msg = ReadMessage(r);
  // Joined before the first ASSERT: leaving the test with a running std::thread object would
  // terminate the process.
  writer.join();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->type, MessageConfigure);
  EXPECT_EQ(msg->payload.size(), maxMessageSize);

  // One byte more: the writer refuses before writing anything, the reader on the header.
  RecordingWriter rec;
  auto err = WriteMessagePayload(rec, MessageConfigure, big + "x");
  EXPECT_EQ(err.Message(), "Firecracker message is too large: 16777217");
  EXPECT_TRUE(rec.data.empty());
  auto refused = readFrom(header(Magic, Version, MessageResponse, maxMessageSize + 1),
                          [](util::UnixConn& c) { return ReadMessage(c); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Firecracker message is too large: 16777217");
}

TEST(Frame, WriterThatMakesNoProgressIsAShortWrite) {
  RecordingWriter w;
  w.stall = true;
  EXPECT_EQ(WriteMessage(w, MessageHealth).Message(), "short write");
}

TEST(Frame, ReadErrors) {
  // The first case has both a wrong magic and a wrong version, which shows that the magic is
  // judged first. A stream that ends before any byte gives a plain EOF, while one that ends inside
  // a header or payload gives "unexpected EOF", so a clean close can be told from a cut frame.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"wrong magic before version", header("VOFX", 1, MessageResponse, 0),
       "invalid Firecracker protocol magic"},
      {"version 1", header(Magic, 1, MessageResponse, 0),
       "unsupported Firecracker protocol version 1 (want 2)"},
      {"nothing at all", "", "EOF"},
      {"half a header", "VOFC\x00", "unexpected EOF"},
      {"payload cut short", header(Magic, Version, MessageResponse, 10) + "{}", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto res = readFrom(c.bytes, [](util::UnixConn& conn) { return ReadMessage(conn); });
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Message(), c.want) << c.name;
  }
}

TEST(Response, Answers) {
  // Decoding is strict: one JSON object with known keys of the right types, followed by nothing
  // but white space. An empty payload decodes to a record whose ok is false, hence the general
  // refusal text.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_err;  // empty: success
  } cases[] = {
      {"ok", frame(MessageResponse, R"({"ok":true})"), ""},
      {"ok with trailing white space", frame(MessageResponse, "{\"ok\":true} \n\t"), ""},
      {"refusal with text", frame(MessageResponse, R"({"ok":false,"error":"no such file"})"),
       "no such file"},
      {"empty payload is a refusal", frame(MessageResponse, ""), "guest agent rejected the request"},
      {"unknown key", frame(MessageResponse, R"({"ok":true,"extra":1})"),
       "decode Firecracker message: json: unknown field \"extra\""},
      {"second value", frame(MessageResponse, R"({"ok":true} {"ok":true})"),
       "decode Firecracker message: trailing JSON value"},
      {"garbage after the value", frame(MessageResponse, R"({"ok":true} }x)"),
       "decode Firecracker message trailer: "},
      {"wrong type of ok", frame(MessageResponse, R"({"ok":"yes"})"),
       "decode Firecracker message: json: cannot unmarshal string into field Response.ok of type "
       "bool"},
      {"not an object", frame(MessageResponse, "[true]"),
       "decode Firecracker message: json: cannot unmarshal array into value of type Response"},
      {"answer of type 1", frame(MessageHealth, R"({"ok":true})"),
       "unexpected Firecracker agent response type 1"},
  };
  for (const auto& c : cases) {
    auto err = readFrom(c.bytes, [](util::UnixConn& conn) { return ReadResponse(conn); });
    // Three kinds of expectation: empty means success, a text ending in ": " is compared as a
    // prefix because the rest comes from the JSON parser, and anything else has to match in full.
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else if (c.want_err.ends_with(": ")) {
      EXPECT_TRUE(err.Message().starts_with(c.want_err)) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_err) << c.name;
    }
  }
}

TEST(Response, WaitAnswers) {
  // A missing exit code has to stay distinct from code 0, or a broken answer would look like a
  // workload that ended well. A fraction is refused and not rounded.
  struct Case {
    const char* payload;
    std::optional<int64_t> code;
    std::string want_err;
  } cases[] = {
      {R"({"ok":true,"exit_code":0})", 0, ""},
      {R"({"ok":true,"exit_code":137})", 137, ""},
      {R"({"ok":true})", std::nullopt, "Firecracker wait response has no exit code"},
      {R"({"ok":false,"error":"workload lost"})", std::nullopt, "workload lost"},
      {R"({"ok":false})", std::nullopt, ""},
      {R"({"ok":true,"exit_code":1.5})", std::nullopt,
       "decode Firecracker message: json: cannot unmarshal number 1.5 into field "
       "Response.exit_code of type int"},
  };
  for (const auto& c : cases) {
    auto res = readFrom(frame(MessageResponse, c.payload),
                        [](util::UnixConn& conn) { return ReadWaitResponse(conn); });
    // Asks whether a code is expected, not whether it is nonzero, so the case with code 0 takes
    // the success branch.
    if (c.code) {
      ASSERT_TRUE(res) << c.payload << ": " << res.error().Message();
      EXPECT_EQ(*res, *c.code);
    } else {
      ASSERT_FALSE(res) << c.payload;
      EXPECT_TRUE(res.error()) << c.payload;  // a refusal without text is still an error
      EXPECT_EQ(res.error().Message(), c.want_err) << c.payload;
    }
  }
}

// The encoded text is compared literally, so key order and the choice of omitted fields are fixed
// as well. Some empty values are left out, such as the mount's last member, but an empty mount
// device is still written.
TEST(Records, ConfigureRequestEncodingAndStrictRoundTrip) {
  ConfigureRequest req;
  req.hostname = "vostrel";
  req.root_device = "/dev/vda";
  req.root_fs_type = "erofs";
  req.overlay_device = "/dev/vdb";
  req.process.args = {"sh", "-c", "exit 7"};
  req.process.uid = 1000;
  req.network = {"eth0", "02:00:0a:d5:00:02", "10.213.0.2", "255.255.252.0", "10.213.0.1"};
  req.mounts = {{"", "mounts/0000", "/data", "virtiofs", {}}};
  // The content holds a NUL and a byte that is not valid UTF-8, which JSON text cannot carry
  // directly. It travels as base64: 00 FF becomes "AP8=". The octal mode 0644 appears as decimal
  // 420.
  req.files = {{"/etc/hosts", std::string("\x00\xff", 2), 0644, true}};
  const std::string text = req.ToJSON().dump();
  EXPECT_EQ(text,
            R"({"hostname":"vostrel","root_device":"/dev/vda","root_fs_type":"erofs",)"
            R"("overlay_device":"/dev/vdb","process":{"args":["sh","-c","exit 7"],"uid":1000},)"
            R"("network":{"interface":"eth0","mac":"02:00:0a:d5:00:02","address":"10.213.0.2",)"
            R"("netmask":"255.255.252.0","gateway":"10.213.0.1"},)"
            R"("mounts":[{"device":"","source":"mounts/0000","target":"/data","fs_type":"virtiofs"}],)"
            R"("files":[{"target":"/etc/hosts","content":"AP8=","mode":420,"readonly":true}]})");
  ConfigureRequest back;
  ASSERT_FALSE(Decode(text, back));
  EXPECT_EQ(back, req);

  // Strictness reaches nested records; an empty payload keeps the zero value.
  ConfigureRequest strict;
  EXPECT_EQ(Decode(R"({"process":{"args":["x"],"user":"root"}})", strict).Message(),
            "decode Firecracker message: json: unknown field \"user\"");
  // Looks for the name of the target type only, which shows that a negative uid is refused and not
  // wrapped to a large number.
  EXPECT_TRUE(Decode(R"({"process":{"uid":-1}})", strict).Message().find("uint32") !=
              std::string::npos);
  EXPECT_FALSE(Decode("", strict));
  // The same object went through two failed decodes before, so this also shows that nothing of
  // them, such as the argument "x", is left in it.
  EXPECT_EQ(strict, ConfigureRequest{});

  // A request without a process still writes args as null.
  EXPECT_EQ(ProcessSpec{}.ToJSON().dump(), R"({"args":null})");
}

// Fixes the derivation with a known value. If it changed, the host would look for the sockets of a
// given sandbox in a different directory.
TEST(RuntimeDirectory, DigestOfTheSandboxID) {
  EXPECT_EQ(HostRuntimeDirectory("/run/corvalod/firecracker", "sbox-1"),
            "/run/corvalod/firecracker/f1d98f3ec29a4575cb3208d1");
}

// A one-connection stand-in for the VMM's vsock bridge: it checks the request line and answers
// with `reply`.
class Bridge {
 public:
  // `hold`: keep the connection until the client closes it, else close after the reply.
  Bridge(std::string reply, bool hold) : reply_(std::move(reply)) {
    // Listening starts in the constructor and before the thread, so a client can connect as soon
    // as the object exists, even if Accept has not been reached yet.
    auto l = util::UnixListener::Listen(dir_.Sub("agent.vsock"));
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    thread_ = std::thread([this, hold] {
      auto conn = listener_.Accept();
      if (!conn) return;
      std::string line;
      char c;
      // Stops at the newline without storing it, and after 32 characters in any case.
      while (line.size() < 32) {
        auto n = conn->Read(&c, 1);
        if (!n || *n == 0 || c == '\n') break;
        line += c;
      }
      // Written by the thread and read by Request() after the join, so no lock is needed.
      request_ = line;
      (void)conn->WriteAll(reply_);
      // Waits for the client to close. Without `hold` the connection goes away when the thread
      // function returns, and the client sees the end of the stream right after the reply.
      while (hold) {
        auto n = conn->Read(&c, 1);
        if (!n || *n == 0) break;
      }
    });
  }
  ~Bridge() {
    // Comes before the join, so that a thread still waiting in Accept for a client can finish.
    listener_.Shutdown();
    thread_.join();
  }
  std::string Path() const { return listener_.Path(); }
  std::string Request() {
    thread_.join();
    // The destructor joins once more, and joining a thread that has already been joined throws, so
    // an empty one takes its place.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  testsupport::TempDir dir_;
  util::UnixListener listener_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

TEST(Handshake, ReplyForms) {
  // The space after "OK" is required, though nothing has to follow it. "OK " and 60 letters make
  // 63 characters, the longest line that leaves room for the newline within the limit of 64; 64
  // letters without a newline reach the limit and are quoted back. The last case closes in the
  // middle of the line.
  struct Case {
    std::string reply;
    std::string want_err;  // empty: accepted
    bool hold = true;
  } cases[] = {
      {"OK 1073741824\n", ""},
      {"OK \n", ""},
      {"OK\n", R"(Firecracker vsock handshake failed: "OK")"},
      {"NOPE port closed\n", R"(Firecracker vsock handshake failed: "NOPE port closed")"},
      {"OK " + std::string(60, 'x') + "\n", ""},
      {std::string(64, 'y'), "Firecracker vsock handshake failed: \"" + std::string(64, 'y') + "\""},
      {"OK 1", "read Firecracker vsock handshake: EOF", false},
  };
  for (const auto& c : cases) {
    Bridge bridge(c.reply, c.hold);
    {
      // The inner block closes the connection before Request() is called. With `hold` set the
      // bridge's thread ends only then, and the join in Request() would otherwise wait forever.
      auto conn = DialAgent(bridge.Path(), 5s);
      if (c.want_err.empty()) {
        EXPECT_TRUE(conn) << c.reply << ": " << conn.error().Message();
      } else {
        ASSERT_FALSE(conn) << c.reply;
        EXPECT_EQ(conn.error().Message(), c.want_err);
      }
    }
    EXPECT_EQ(bridge.Request(), "CONNECT 52");
  }
}

TEST(Handshake, SilentBridgeTimesOutWithADeadlineKind) {
  testsupport::TempDir dir;
  auto l = util::UnixListener::Listen(dir.Sub("agent.vsock"));
  ASSERT_TRUE(l);
  // Nobody accepts: the connect succeeds into the backlog and the reply never comes.
  auto conn = DialAgent(l->Path(), 50ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("read Firecracker vsock handshake: "))
      << conn.error().Message();
  // The kind of the error survives the text added around it, so callers can recognise a timeout
  // without reading the message.
  EXPECT_TRUE(errord::IsDeadlineExceeded(conn.error()));

  // A missing socket fails while connecting, so the message names the path and the errno stays
  // available through the wrapping.
  auto missing = DialAgent(dir.Sub("none.vsock"), 1s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("dial Firecracker vsock " + dir.Sub("none.vsock")));
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace corvalod::firecrackerproto
