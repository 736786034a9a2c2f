#include "pkg/runtime/firecracker/agent.h"

#include <poll.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test/fakes/firecracker/agent_wire.h"
#include "test/fakes/firecracker/guest_agent.h"
#include "test/fakes/firecracker/knobs.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace proto = firecrackerproto;
using fakes::firecracker::AgentDrive;
using fakes::firecracker::AgentOptions;
using fakes::firecracker::FakeGuestAgent;
using fakes::firecracker::VsockBridge;
using namespace std::chrono_literals;

// The guest network every Configure carries.
const firecrackerproto::NetworkSpec kGuestNetwork{"eth0", "02:fc:0a:00:00:02", "10.0.0.2", "255.255.255.0",
                                                 "10.0.0.1"};

// The fake agent alone on a Unix socket, with knobs from a control file of the test's own.
class StandaloneAgent : public ::testing::Test {
 protected:
  // The control and log paths are environment variables of the whole process, so they point into
  // this test's own directory and TearDown unsets them.
  void SetUp() override {
    ::setenv(fakes::firecracker::kControlEnv, dir_.Sub("control.json").c_str(), 1);
    ::setenv(fakes::firecracker::kLogEnv, dir_.Sub("requests.log").c_str(), 1);
    // The order of the drives matters to the tests below: rootfs is addressed as /dev/vda and
    // overlay as /dev/vdb.
    agent_ = std::make_unique<FakeGuestAgent>(
        AgentOptions{.id = "sbox-1", .drives = {{"rootfs", true}, {"overlay", false}}});
  }
  void TearDown() override {
    // The bridge was started with a raw pointer to the agent, so it has to go first.
    bridge_.reset();
    agent_.reset();
    ::unsetenv(fakes::firecracker::kControlEnv);
    ::unsetenv(fakes::firecracker::kLogEnv);
  }
  // Kept out of SetUp because some tests need a path on which nobody listens. A failed ASSERT here
  // leaves this helper only, not the test that called it.
  void Listen() {
    auto b = VsockBridge::Start(Path(), agent_.get(), "sbox-1");
    ASSERT_TRUE(b) << b.error().Message();
    bridge_ = std::move(*b);
  }
  // Replaces the whole file, so knobs set earlier are gone. The temporary stream closes at the end
  // of the statement, which means the text is on file before the next request is sent.
  void SetKnobs(const std::string& json) { std::ofstream(dir_.Sub("control.json")) << json; }
  std::string Path() const { return dir_.Sub("agent.vsock"); }

  // Declared first and so destroyed last: the socket and the control file lie in this directory
  // while the agent and the bridge exist.
  testsupport::TempDir dir_;
  std::unique_ptr<FakeGuestAgent> agent_;
  std::unique_ptr<VsockBridge> bridge_;
};

TEST_F(StandaloneAgent, NoTimeLeftOpensNoConnection) {
  // A listener nobody accepts on: a connection would wait in its backlog.
  auto listener = util::UnixListener::Listen(Path());
  ASSERT_TRUE(listener);
  // The deadline is already 1 ms in the past, so the time left is negative and the request returns
  // before it dials.
  auto [ctx, cancel] = util::WithDeadline(util::Background(), util::Clock::now() - 1ms);
  auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, kAgentRequestWait);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  pollfd pending{listener->Fd(), POLLIN, 0};
  // A zero timeout only looks at the present state: a connection waiting in the backlog would make
  // the listener readable and the result 1.
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection was opened";
}

TEST_F(StandaloneAgent, WaitRetriesUntilTheAgentListensOrTheDeadline) {
  {
    // Nobody listens in this block, so each attempt fails and only the end of the 100 ms ends the
    // wait.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
    auto err = waitForFirecrackerAgent(ctx, Path());
    EXPECT_EQ(err.Message(), "wait for Firecracker guest agent: context deadline exceeded");
    EXPECT_TRUE(errord::IsDeadlineExceeded(err));
  }
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  // The socket appears while the wait is already polling. The 30 s are a ceiling for slow
  // machines; the wait normally ends soon after the first 100 ms.
  std::thread late([this] {
    std::this_thread::sleep_for(100ms);
    Listen();
  });
  // An EXPECT rather than an ASSERT: returning here would destroy a thread not yet joined, which
  // terminates the process.
  EXPECT_FALSE(waitForFirecrackerAgent(ctx, Path()));
  // The thread sets bridge_, so it must have finished before TearDown resets that member.
  late.join();
}

TEST_F(StandaloneAgent, ConfigureThenWaitGivesTheExitCode) {
  Listen();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  proto::ConfigureRequest req;
  req.network = kGuestNetwork;
  req.root_device = "/dev/vda";
  req.overlay_device = "/dev/vdb";
  req.process.args = {"sh", "-c", "exit 7"};
  req.process.env = {"PATH=/usr/bin:/bin"};

  // Wait is opened first, as a restarted daemon may: it answers once the workload has ended.
  auto wait_conn = proto::DialAgent(Path(), 5s);
  ASSERT_TRUE(wait_conn) << wait_conn.error().Message();
  // Only the request is sent here; its answer is read further down, after Configure has started
  // the workload on another connection.
  ASSERT_FALSE(proto::WriteMessage(*wait_conn, proto::MessageWait));

  ASSERT_FALSE(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                              kAgentRequestWait));
  // The 7 comes from the workload's own "exit 7", carried back over the connection opened before
  // Configure.
  auto code = proto::ReadWaitResponse(*wait_conn);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);

  // A second Configure, a device that is no drive of the VM, and a knob's refusal.
  auto again = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                              kAgentRequestWait);
  // Each request dials anew, so this refusal shows that the agent keeps its configured state
  // across connections.
  EXPECT_EQ(again.Message(), "guest is already configured");
  // The knob is written while the agent is running and names Flush alone, which is why the Shrink
  // below still succeeds.
  SetKnobs(R"({"sbox-1":{"agent":{"Flush":{"refuse":"disk full"}}}})");
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageFlush, kAgentFlushWait)
                .Message(),
            "disk full");
  EXPECT_FALSE(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageShrink, kAgentFlushWait));
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageExec, kAgentRequestWait)
                .Message(),
            "unsupported message type 4");
}

TEST_F(StandaloneAgent, ConfigureChecksDevicesAgainstTheDrives) {
  Listen();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  // Each case breaks one rule: /dev/vdc would be a third drive where the VM has two, /dev/vda is
  // the root's drive and cannot serve as the overlay, and an erofs root cannot go without a
  // device.
  struct Case {
    const char* root;
    const char* overlay;
    std::string want;
  } cases[] = {
      {"/dev/vdc", "/dev/vdb", "root device /dev/vdc is not a drive of this VM"},
      {"/dev/vda", "/dev/vda", "overlay device \"/dev/vda\" is not the overlay drive"},
      {"", "/dev/vdb", "an erofs root needs a root device"},
  };
  // The cases share one agent, so a refused Configure must not make the next case fail with "guest
  // is already configured".
  for (const auto& c : cases) {
    proto::ConfigureRequest req;
    req.network = kGuestNetwork;
    req.root_device = c.root;
    req.root_fs_type = "erofs";
    req.overlay_device = c.overlay;
    req.process.args = {"true"};
    EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, req,
                                             kAgentRequestWait)
                  .Message(),
              c.want);
  }
  // A virtiofs root is named by source and tag instead of a device. The fixture's agent has drives
  // only, so the request is refused for the missing device.
  proto::ConfigureRequest shared;
  shared.network = kGuestNetwork;
  shared.overlay_device = "/dev/vdb";
  shared.root_fs_type = "virtiofs";
  shared.root_source = "rootfs";
  shared.virtio_fs_tag = "sandboxfs";
  shared.process.args = {"true"};
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageConfigure, shared,
                                           kAgentRequestWait)
                .Message(),
            "the VM has no virtio-fs device");
}

TEST_F(StandaloneAgent, ContextRulesTheExchangeAfterTheHandshake) {
  Listen();
  SetKnobs(R"({"sbox-1":{"agent":{"Health":{"hang":true}}}})");
  // The handshake bound (1 s) is longer than the context: the deadline ends the read.
  {
    // The max_wait passed is 10 s, far beyond the 150 ms of the context. As Health hangs after the
    // handshake, a read bounded by max_wait would take much longer and not end with the context's
    // error.
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 150ms);
    auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, 10s);
    EXPECT_TRUE(errord::IsDeadlineExceeded(err)) << err.Message();
  }
  // Cancellation ends it too, with its own kind.
  {
    // This context has no deadline, so the read can only end through cancel().
    auto [ctx, cancel] = util::WithCancel(util::Background());
    // The init-capture gives the thread its own copy of the cancel handle. The 50 ms leave the
    // request time to get past the handshake and into its read.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto err = requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, 10s);
    canceller.join();
    EXPECT_TRUE(errord::IsCanceled(err)) << err.Message();
  }
  // A bridge that answers the handshake wrongly.
  SetKnobs(R"({"sbox-1":{"handshake_reply":"NO\n"}})");
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
  // The new control file no longer holds the Health knob, so the failure comes from the handshake.
  // The message quotes the reply without its newline.
  EXPECT_EQ(requestFirecrackerAgentWaiting(ctx, Path(), proto::MessageHealth, kAgentRequestWait)
                .Message(),
            R"(Firecracker vsock handshake failed: "NO")");
}

}  // namespace
}  // namespace corvalod::runtime::firecracker

namespace corvalod::runtime::firecracker {
namespace {

namespace wire = fakes::firecracker::wire;

// Collects what the encoder writes. It takes all bytes in one call, so short writes are not
// exercised here.
struct StringWriter : util::Writer {
  std::string data;
  errord::Result<size_t> Write(const void* buf, size_t n) override {
    data.append(static_cast<const char*>(buf), n);
    return n;
  }
};

// Serves a fixed string. Since n is cut to what is left, pos never passes the end, and once the
// data is used up Read returns 0 without an error.
struct StringReader : util::Reader {
  explicit StringReader(std::string d) : data(std::move(d)) {}
  std::string data;
  size_t pos = 0;
  errord::Result<size_t> Read(void* buf, size_t n) override {
    n = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Builds the 12-byte frame header by hand: 4 bytes of magic, then version 2, the type and the body
// length, all big-endian. header(100, 25) ends in 00 64 00 00 00 19. The version needs its
// explicit length of 2, because a plain literal would end at its leading zero byte.
std::string header(uint16_t type, uint32_t length) {
  std::string h = "VOFC";
  h += std::string("\x00\x02", 2);
  h += char(type >> 8);
  h += char(type & 0xff);
  for (int shift : {24, 16, 8, 0}) h += char((length >> shift) & 0xff);
  return h;
}

// A Configure frame written out from the record tables: keys in their order, the empty ones that
// may be left out left out, the file's bytes 00 ff as Base64.
const std::string kConfigureJSON =
    R"({"hostname":"h","root_device":"/dev/vda","root_fs_type":"erofs","overlay_device":"/dev/vdb",)"
    R"("process":{"args":["sh","-c","exit 7"],"env":["A=1"],"uid":1000},)"
    R"("network":{"interface":"eth0","mac":"02:fc:0a:00:00:02","address":"10.0.0.2",)"
    R"("netmask":"255.255.255.0","gateway":"10.0.0.1"},)"
    R"("mounts":[{"device":"","source":"mounts/0001","target":"/data","fs_type":"virtiofs"}],)"
    R"("files":[{"target":"/etc/x","content":"AP8=","mode":420,"readonly":true}]})";

TEST(AgentWireGolden, FramesOfBothEnds) {
  // The daemon writes these bytes...
  proto::ConfigureRequest req;
  req.hostname = "h";
  req.root_device = "/dev/vda";
  req.root_fs_type = "erofs";
  req.overlay_device = "/dev/vdb";
  req.process.args = {"sh", "-c", "exit 7"};
  req.process.env = {"A=1"};
  req.process.uid = 1000;
  req.network = kGuestNetwork;
  // The empty device still appears in the JSON as a key, while the empty last member is left out.
  req.mounts = {{"", "mounts/0001", "/data", "virtiofs", {}}};
  // The mode is octal here and decimal in the JSON: 0644 is 420.
  req.files = {{"/etc/x", std::string("\x00\xff", 2), 0644, true}};
  StringWriter w;
  ASSERT_FALSE(proto::WriteMessage(w, proto::MessageConfigure, req));
  const std::string golden = header(2, uint32_t(kConfigureJSON.size())) + kConfigureJSON;
  EXPECT_EQ(w.data, golden);
  StringWriter health;
  ASSERT_FALSE(proto::WriteMessage(health, proto::MessageHealth));
  EXPECT_EQ(health.data, header(1, 0));

  // ...and the agent stand-in reads them with its own decoder.
  uint16_t type = 0;
  uint32_t length = 0;
  ASSERT_EQ(wire::ParseHeader(reinterpret_cast<const unsigned char*>(golden.data()), &type, &length), "");
  EXPECT_EQ(type, wire::kConfigure);
  EXPECT_EQ(length, kConfigureJSON.size());
  wire::Configure c;
  // The decoder takes the body alone, so the header is cut off first.
  ASSERT_EQ(wire::DecodeConfigure(golden.substr(wire::kHeaderSize), &c), "");
  EXPECT_EQ(c.root_device, "/dev/vda");
  EXPECT_EQ(c.overlay_device, "/dev/vdb");
  EXPECT_EQ(c.process.args, (std::vector<std::string>{"sh", "-c", "exit 7"}));
  EXPECT_EQ(c.process.uid, 1000u);
  EXPECT_EQ(c.network.gateway, "10.0.0.1");
  ASSERT_EQ(c.mounts.size(), 1u);
  EXPECT_EQ(c.mounts[0].source, "mounts/0001");
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].content, std::string("\x00\xff", 2));
  EXPECT_EQ(c.files[0].mode, 0644u);
  EXPECT_TRUE(c.files[0].readonly);
  ASSERT_EQ(wire::ParseHeader(reinterpret_cast<const unsigned char*>(health.data.data()), &type, &length), "");
  EXPECT_EQ(type, wire::kHealth);
  EXPECT_EQ(length, 0u);

  // The agent's answers, written by the stand-in and read by the daemon.
  const std::string waited = header(100, 25) + R"({"ok":true,"exit_code":7})";
  // The length 25 is the JSON's byte count: 11 up to and including the comma, 14 for the exit code
  // and the closing brace.
  EXPECT_EQ(wire::EncodeFrame(wire::kResponse, wire::EncodeResponse(true, "", 7)), waited);
  StringReader r(waited);
  auto code = proto::ReadWaitResponse(r);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, 7);
  // No exit code is passed, so the key is absent: 12 bytes up to the comma, 8 for the error key
  // and its colon, 11 for the quoted text and 1 for the brace make 32.
  const std::string refused = header(100, 32) + R"({"ok":false,"error":"disk full"})";
  EXPECT_EQ(wire::EncodeFrame(wire::kResponse, wire::EncodeResponse(false, "disk full")), refused);
  StringReader rr(refused);
  EXPECT_EQ(proto::ReadResponse(rr).Message(), "disk full");
}

TEST(AgentWireGolden, StandInDecodesStrictly) {
  wire::Configure c;
  const std::string good = kConfigureJSON;
  // Changes the first occurrence in a copy of the good record, so each case differs from it in one
  // place. The text to replace must occur there: replace throws when find returns npos.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_EQ(wire::DecodeConfigure(edited(R"("uid":1000)", R"("user":1000)"), &c),
            R"(Configure.process: unknown key "user")");
  EXPECT_EQ(wire::DecodeConfigure(edited(R"("uid":1000)", R"("uid":-1)"), &c),
            "Configure.process.uid is not an unsigned 32-bit number");
  // A key that must be present is missed even though other keys may be left out when empty.
  EXPECT_EQ(wire::DecodeConfigure(edited(R"("overlay_device":"/dev/vdb",)", ""), &c),
            R"(Configure: missing key "overlay_device")");
  // Without its padding the text has three characters, and padded Base64 comes in groups of four.
  EXPECT_EQ(wire::DecodeConfigure(edited(R"("AP8=")", R"("AP8")"), &c), "Configure.files[0].content is not padded Base64");
  EXPECT_EQ(wire::DecodeConfigure(edited("02:fc", "02:FC"), &c),
            R"(Configure.network.mac "02:FC:0a:00:00:02" is not six lower-case hexadecimal pairs)");
  // A second value after the record is refused, while trailing white space, in the next check, is
  // accepted.
  EXPECT_NE(wire::DecodeConfigure(good + " {}", &c), "");
  EXPECT_EQ(wire::DecodeConfigure(good + " \n", &c), "");
  // Even a JSON null counts as a record: a message without one must have a body of 0 bytes.
  EXPECT_EQ(wire::CheckEmpty(wire::kHealth, "null"), "Health carries no record, got 4 bytes");
  wire::Checkpoint ck;
  EXPECT_EQ(wire::DecodeCheckpoint(R"({"outcome":"restored"})", &ck), R"(Checkpoint.outcome "restored" is unknown)");
  // After the magic come version 1, type 1 and length 0, so the version is the only field that
  // differs from a valid Health header.
  const std::string bad_version = "VOFC" + std::string("\x00\x01\x00\x01\x00\x00\x00\x00", 8);
  uint16_t type;
  uint32_t length;
  EXPECT_EQ(wire::ParseHeader(reinterpret_cast<const unsigned char*>(bad_version.data()), &type, &length),
            "unsupported version 1");
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
