// The shim protocol's bytes, written out by hand from the public ttrpc framing and containerd's
// task API and runtime options, held against both the daemon's client and the Kata shim
// stand-in's own decoder (test/fakes/kata/kata_wire.h), so that a field number or name that is
// wrong on one side cannot be hidden by the other.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/runtime/kata/network.h"
#include "pkg/runtime/kata/task.pb.h"
#include "pkg/runtime/kata/ttrpc.h"
#include "test/fakes/kata/kata_wire.h"
#include "test/support/files.h"
#include "test/support/hex.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

using namespace std::chrono_literals;
namespace wire = fakes::kata;

using testsupport::FromHex;

std::string text(std::string_view s) { return testsupport::ToHex(s); }

// runtimeoptions.v1.Options { config_path (2) "/c.toml" }
const std::string kOptions = FromHex("12 07" + text("/c.toml"));
// google.protobuf.Any { type_url (1), value (2) }: the type URL the daemon sends.
const std::string kOptionsAny = FromHex("0a 2d" + text("types.containerd.io/runtimeoptions.v1.Options") +
                                        "12 09") + kOptions;
// CreateTaskRequest { id (1) "k", bundle (2) "/b", options (10) }
const std::string kCreate = FromHex("0a 01 6b  12 02 2f62  52 3a") + kOptionsAny;
// ttrpc.Request { service (1), method (2), payload (3) } without a deadline, in a Request frame
// (type 1, flags 0) on the client's first stream, 1.
const std::string kCreateFrame = FromHex("00000066 00000001 01 00"
                                         "0a 17" + text("containerd.task.v2.Task") +
                                         "12 06" + text("Create") + "1a 43") + kCreate;
// ttrpc.Response { status (1) { code (1) 5 NotFound, message (2) "gone" } } on stream 1.
const std::string kNotFoundFrame = FromHex("0000000a 00000001 02 00  0a 08  08 05  12 04" + text("gone"));

TEST(KataWireGolden, CreateWithRuntimeOptions) {
  // The daemon's side: the options it builds, and the frame its client writes for a Create.
  auto any = kataRuntimeOptions("/c.toml");
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->SerializeAsString(), kOptionsAny);

  static std::atomic<int> seq{0};
  const std::string name = std::string(1, '\0') + "corvalod-kata-golden-" + std::to_string(::getpid()) +
                           "-" + std::to_string(seq++);
  auto listener = util::UnixListener::Listen(name);
  ASSERT_TRUE(listener) << listener.error().Message();
  std::string received;
  std::thread server([&] {
    auto conn = listener->Accept();
    if (!conn) return;
    received.resize(kCreateFrame.size());
    if (conn->ReadFull(received.data(), received.size())) return;
    (void)conn->WriteAll(kNotFoundFrame);
  });
  auto conn = util::UnixConn::Dial(util::Background(), name, util::Clock::now() + 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  ttrpcClient client(std::move(*conn));
  containerd::task::v2::CreateTaskRequest create;
  create.set_id("k");
  create.set_bundle("/b");
  *create.mutable_options() = *any;
  containerd::task::v2::CreateTaskResponse resp;
  auto err = client.Call(util::Background(), "containerd.task.v2.Task", "Create", create, &resp);
  server.join();
  EXPECT_EQ(text(received), text(kCreateFrame));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rpc error: code = NotFound desc = gone");

  // The stand-in's side reads the same bytes back field by field, and writes the same answer.
  const wire::FrameHeader h = wire::ParseHeader(reinterpret_cast<const unsigned char*>(kCreateFrame.data()));
  EXPECT_EQ(h.length, kCreateFrame.size() - wire::kHeaderSize);
  EXPECT_EQ(h.stream, 1u);
  EXPECT_EQ(h.type, wire::kTypeRequest);
  EXPECT_EQ(h.flags, 0);
  std::string why;
  auto req = wire::DecodeRequest(kCreateFrame.substr(wire::kHeaderSize), &why);
  ASSERT_TRUE(req) << why;
  EXPECT_EQ(req->service, "containerd.task.v2.Task");
  EXPECT_EQ(req->method, "Create");
  EXPECT_EQ(req->timeout_nano, 0);
  auto c = wire::DecodeCreate(req->payload, &why);
  ASSERT_TRUE(c) << why;
  EXPECT_EQ(c->id, "k");
  EXPECT_EQ(c->bundle, "/b");
  ASSERT_TRUE(c->has_options);
  EXPECT_EQ(c->options_type_url, "types.containerd.io/runtimeoptions.v1.Options");
  auto o = wire::DecodeRuntimeOptions(c->options_value, &why);
  ASSERT_TRUE(o) << why;
  EXPECT_EQ(o->config_path, "/c.toml");
  EXPECT_EQ(o->type_url, "");
  EXPECT_EQ(wire::WithoutOptions(kCreate), FromHex("0a 01 6b  12 02 2f62"));
  EXPECT_EQ(wire::EncodeHeader(h) + wire::EncodeRequest(*req), kCreateFrame);
  EXPECT_EQ(wire::EncodeHeader({10, 1, wire::kTypeResponse, 0}) + wire::EncodeResponse({5, "gone", ""}),
            kNotFoundFrame);
}

// The stand-in's Create checks, in the order a Kata shim meets them.
TEST(KataWireGolden, CreateChecksOfTheStandIn) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Sub("bundle"));
  std::filesystem::create_directories(dir.Sub("dans"));
  testsupport::WriteText(dir.Sub("kata.toml"), "[hypervisor.qemu]\ndan_conf = \"/elsewhere\"\n"
                                               "[runtime]\n  dan_conf = \"" + dir.Sub("dans") + "\"\n");
  auto options = kataRuntimeOptions(dir.Sub("kata.toml"));
  ASSERT_TRUE(options);
  wire::CreateTask c;
  c.id = "k";
  c.bundle = dir.Sub("bundle");
  c.has_options = true;
  c.options_type_url = options->type_url();
  c.options_value = options->value();
  nlohmann::ordered_json record;
  EXPECT_EQ(wire::CheckKataCreate(c, &record), "read " + dir.Sub("bundle") + "/config.json: cannot open");
  std::filesystem::remove(dir.Sub("kata.toml"));
  EXPECT_EQ(wire::CheckKataCreate(c, &record), "read Kata configuration " + dir.Sub("kata.toml") + ": cannot open");
  testsupport::WriteText(dir.Sub("kata.toml"), "[runtime]\ndan_conf = \"" + dir.Sub("dans") + "\"\n");
  EXPECT_EQ(record["options"]["config_path"], dir.Sub("kata.toml"));
  EXPECT_EQ(record["config"]["dan_conf"], dir.Sub("dans"));

  testsupport::WriteText(dir.Sub("bundle/config.json"),
                         R"({"annotations":{"io.katacontainers.config.hypervisor.default_memory":"2.5G"}})");
  EXPECT_EQ(wire::CheckKataCreate(c, &record),
            R"(Error parsing annotation for io.katacontainers.config.hypervisor.default_memory: "2.5G")");
  testsupport::WriteText(dir.Sub("bundle/config.json"),
                         R"({"annotations":{"io.katacontainers.config.hypervisor.default_memory":"256"}})");
  EXPECT_EQ(wire::CheckKataCreate(c, &record), "read DAN config " + dir.Sub("dans") + "/k.json: cannot open");
  testsupport::WriteText(dir.Sub("dans/k.json"), R"({"netns":null,"devices":[],"extra":1})");
  EXPECT_EQ(wire::CheckKataCreate(c, &record), R"(DAN config: unknown field "extra")");

  // The type URL is looked up by its last element; another message or none is refused.
  c.options_type_url = "runtimeoptions.v1.Options";
  EXPECT_EQ(wire::CheckKataCreate(c, &record), R"(DAN config: unknown field "extra")");
  c.options_type_url = "types.containerd.io/runtimeoptions.v1.Option";
  EXPECT_EQ(wire::CheckKataCreate(c, &record), "type with url types.containerd.io/runtimeoptions.v1.Option: not found");
  c.has_options = false;
  EXPECT_EQ(wire::CheckKataCreate(c, &record), "no Kata configuration path in the runtime options");
}

}  // namespace
}  // namespace corvalod::runtime::kata
