/*
 * Runs the client against a server thread on a real Unix socket and checks both what the client
 * returns and what the server received. Each test hands testServer an answer function, dials it
 * and makes State calls through callState. Frames are built here by separate code, so a mistake in
 * the client's framing does not cancel itself out. The client has to be closed or destroyed before
 * its server, whose destructor joins a thread that may still be reading from that client;
 * declaring the client after the server ensures this.
 */
#include "pkg/runtime/kata/ttrpc.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>
#include "pkg/runtime/kata/task.pb.h"
#include "pkg/runtime/kata/ttrpc.pb.h"

namespace corvalod::runtime::kata {
namespace {

using namespace std::chrono_literals;

// The length is given apart from the body so that a frame can promise more than it holds: length
// 100 with the body "short" is a truncated frame.
std::string frame(uint32_t length, uint32_t stream, uint8_t type, const std::string& body) {
  std::string out;
  for (uint32_t v : {length, stream}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  out.push_back(static_cast<char>(type));
  out.push_back(0);
  return out + body;
}

// A ttrpc server on an abstract socket only. For every request `answer` tells what to send back
// (raw bytes; empty sends nothing); it sees the stream ID and the decoded request.
class testServer {
 public:
  using Answer = std::function<std::string(uint32_t stream, const ttrpc::Request&)>;

  // `hangup`: close the connection after the first answer.
  explicit testServer(Answer answer, bool hangup = false)
      : answer_(std::move(answer)), hangup_(hangup) {
    // The process ID and the counter keep names apart between test processes and between servers
    // in one process. The NUL byte is added as a one-character string because a literal starting
    // with \0 would convert to an empty string.
    static std::atomic<int> seq{0};
    name_ = std::string(1, '\0') + "corvalod-ttrpc-test-" + std::to_string(::getpid()) + "-" +
            std::to_string(seq++);
    auto l = util::UnixListener::Listen(name_);
    EXPECT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    // Started in the body rather than the initialiser list: the thread uses mu_, requests_ and
    // peerClosed_, which are declared after thread_ and so constructed later.
    thread_ = std::thread([this] { serve(); });
  }
  ~testServer() {
    // Comes before the join for the case that no client ever connected and the thread still waits
    // in Accept.
    listener_.Shutdown();
    thread_.join();
  }

  const std::string& name() const { return name_; }
  // Set once the client shut its side down (the server read end of stream).
  bool peerClosed() const { return peerClosed_; }
  // Returns a copy made under the lock, so a test can index it while the server thread goes on
  // appending.
  std::vector<ttrpc::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<uint32_t> streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

  // Wraps msg twice: its bytes become the payload of a Response, and the encoded Response becomes
  // the body of the frame.
  static std::string reply(uint32_t stream, const google::protobuf::MessageLite& msg) {
    ttrpc::Response resp;
    msg.SerializeToString(resp.mutable_payload());
    std::string body = resp.SerializeAsString();
    return frame(static_cast<uint32_t>(body.size()), stream, ttrpcMessageTypeResponse, body);
  }
  static std::string status(uint32_t stream, int code, const std::string& message) {
    ttrpc::Response resp;
    resp.mutable_status()->set_code(code);
    resp.mutable_status()->set_message(message);
    std::string body = resp.SerializeAsString();
    return frame(static_cast<uint32_t>(body.size()), stream, ttrpcMessageTypeResponse, body);
  }

 private:
  // Accepts one connection and ends with it. A failed read or write breaks out of the loop and
  // sets peerClosed_; a hang-up by the server returns early and leaves it false.
  void serve() {
    auto conn = listener_.Accept();
    if (!conn) return;
    for (;;) {
      unsigned char header[ttrpcHeaderSize];
      // ReadFull returns an error, so a true condition means that the read failed.
      if (conn->ReadFull(header, sizeof(header))) break;
      const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                              (uint32_t{header[2]} << 8) | header[3];
      const uint32_t stream = (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) |
                              (uint32_t{header[6]} << 8) | header[7];
      std::string body(length, '\0');
      if (length && conn->ReadFull(body.data(), length)) break;
      ttrpc::Request req;
      EXPECT_TRUE(req.ParseFromString(body));
      EXPECT_EQ(header[8], ttrpcMessageTypeRequest);
      {
        // Recorded before the answer is sent, so a client that holds a response finds its request
        // in the list. The lock is released before answer_ runs.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        streams_.push_back(stream);
      }
      std::string out = answer_(stream, req);
      if (!out.empty() && conn->WriteAll(out)) break;
      if (hangup_) {
        conn->Close();
        return;
      }
    }
    peerClosed_ = true;
  }

  Answer answer_;
  bool hangup_;
  std::string name_;
  util::UnixListener listener_;
  std::thread thread_;
  // Guards requests_ and streams_; peerClosed_ is atomic and needs no lock.
  std::mutex mu_;
  std::vector<ttrpc::Request> requests_;
  std::vector<uint32_t> streams_;
  std::atomic<bool> peerClosed_{false};
};

// Returned by pointer because ttrpcClient can be neither copied nor moved.
std::unique_ptr<ttrpcClient> dial(const testServer& s) {
  auto conn = util::UnixConn::Dial(util::Background(), s.name(), util::Clock::now() + 5s);
  EXPECT_TRUE(conn) << conn.error().Message();
  return std::make_unique<ttrpcClient>(std::move(*conn));
}

errord::Error callState(ttrpcClient& c, const util::Context& ctx, const std::string& id,
                        containerd::task::v2::StateResponse* out) {
  containerd::task::v2::StateRequest req;
  req.set_id(id);
  return c.Call(ctx, "containerd.task.v2.Task", "State", req, out);
}

// Polls up to 5000 times, 1 ms apart, because the server thread may see the end of the stream only
// after the client's call has returned.
void waitClosed(const testServer& s) {
  for (int i = 0; i < 5000 && !s.peerClosed(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.peerClosed());
}

TEST(TTRPCClient, CallsStatusesAndStreams) {
  testServer server([](uint32_t stream, const ttrpc::Request& req) -> std::string {
    containerd::task::v2::StateRequest in;
    in.ParseFromString(req.payload());
    if (in.id() == "missing") return testServer::status(stream, 5, "task missing: not found");
    containerd::task::v2::StateResponse out;
    out.set_id(in.id());
    out.set_pid(42);
    out.set_status(containerd::task::v2::RUNNING);
    // A frame of another stream comes first and is passed over.
    return frame(3, stream + 100, ttrpcMessageTypeResponse, "xyz") + testServer::reply(stream, out);
  });
  auto client = dial(server);

  containerd::task::v2::StateResponse resp;
  ASSERT_FALSE(callState(*client, util::Background(), "a", &resp));
  EXPECT_EQ(resp.id(), "a");
  EXPECT_EQ(resp.pid(), 42u);
  EXPECT_EQ(resp.status(), containerd::task::v2::RUNNING);

  auto err = callState(*client, util::Background(), "missing", &resp);
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = task missing: not found");
  ASSERT_TRUE(err.StatusPartsOf());
  EXPECT_EQ(err.StatusPartsOf()->code, 5);

  // The connection survives an error status; the deadline travels as timeout_nano.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 30s);
  ASSERT_FALSE(callState(*client, ctx, "b", &resp));
  EXPECT_EQ(resp.id(), "b");
  cancel();

  // The call that got an error status counts too: three requests, on streams 1, 3 and 5.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].service(), "containerd.task.v2.Task");
  EXPECT_EQ(reqs[0].method(), "State");
  EXPECT_EQ(reqs[0].timeout_nano(), 0);
  // The client sends what is left of the 30 s, so the value lies just below that; the lower bound
  // of 20 s leaves room for a slow machine.
  EXPECT_GT(reqs[2].timeout_nano(), int64_t{20'000'000'000});
  EXPECT_LE(reqs[2].timeout_nano(), int64_t{30'000'000'000});
  EXPECT_EQ(server.streams(), (std::vector<uint32_t>{1, 3, 5}));
}

// Every way a call can end on the connection shuts the socket down for good.
TEST(TTRPCClient, BrokenCallsCloseTheConnection) {
  // A case sets at most one of cancel and timeout. With neither, the server's answer has to end
  // the call.
  struct Case {
    const char* name;
    std::string answer;  // what the server sends back
    bool hangup = false;  // and then it closes the connection
    bool cancel = false;  // the call is cancelled from another thread
    util::Clock::duration timeout{};
    std::function<void(const errord::Error&)> check;
  };
  const std::vector<Case> cases = {
      {"silence until the deadline", "", false, false, 100ms,
       [](const errord::Error& e) { EXPECT_TRUE(errord::IsDeadlineExceeded(e)) << e.Message(); }},
      {"silence until cancelled", "", false, true, {},
       [](const errord::Error& e) { EXPECT_TRUE(errord::IsCanceled(e)) << e.Message(); }},
      {"oversized frame", frame(ttrpcMaxMessageSize + 1, 1, ttrpcMessageTypeResponse, ""), false,
       false, {},
       [](const errord::Error& e) {
         // The limit is 4 << 20 = 4194304, so this is the smallest length that is refused.
         EXPECT_EQ(e.Message(), "message length 4194305 exceed maximum message size of 4194304");
       }},
      {"truncated frame, then hang-up", frame(100, 1, ttrpcMessageTypeResponse, "short"), true,
       false, {},
       [](const errord::Error& e) { EXPECT_TRUE(errord::Is(e, ErrTTRPCClosed)) << e.Message(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testServer server([&](uint32_t, const ttrpc::Request&) { return c.answer; }, c.hangup);
    auto client = dial(server);
    util::Context ctx = util::Background();
    // Does nothing by default, so the cancel() at the end of the loop also works for cases that
    // create no context.
    util::CancelFunc cancel = [] {};
    if (c.timeout != util::Clock::duration{}) {
      std::tie(ctx, cancel) = util::WithTimeout(util::Background(), c.timeout);
    } else if (c.cancel) {
      std::tie(ctx, cancel) = util::WithCancel(util::Background());
    }
    std::thread canceller;
    if (c.cancel) {
      // Waits until the server has recorded the request, so the cancellation meets a call that was
      // already sent and not one refused by the check at its start.
      canceller = std::thread([&] {
        while (server.requests().empty()) std::this_thread::sleep_for(1ms);
        cancel();
      });
    }
    containerd::task::v2::StateResponse resp;
    const auto err = callState(*client, ctx, "x", &resp);
    if (canceller.joinable()) canceller.join();
    c.check(err);
    // The second call has a fresh context, so only the closed client can make it fail; the count
    // of one below shows that it sent nothing.
    EXPECT_TRUE(errord::Is(callState(*client, util::Background(), "y", &resp), ErrTTRPCClosed));
    EXPECT_EQ(server.requests().size(), 1u);
    // After a hang-up the server thread has returned without setting peerClosed_, so waiting for
    // it would fail.
    if (!c.hangup) waitClosed(server);
    cancel();
  }
}

}  // namespace
}  // namespace corvalod::runtime::kata
