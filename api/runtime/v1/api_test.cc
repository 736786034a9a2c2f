/*
 * Tests the generated schema and the encodings of api.h, largely by comparing exact bytes or text.
 * Schema looks up the file's descriptor and Fill sets values by reflection, so the binary round
 * trip covers the top-level messages without naming them. The other tests build messages by hand,
 * and the expected strings fix field order, left-out zeros and masking. A change to the schema or
 * to the plain JSON form is therefore likely to need a change here.
 */
#include "api/runtime/v1/api.h"

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace corvalod::api {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// The pool looks files up by the path they were compiled under, so this has to match that path
// exactly.
constexpr const char* kSchemaFile = "api/runtime/v1/sandbox-api.proto";

const google::protobuf::FileDescriptor* Schema() {
  // Touch a generated type so the file is linked in and registered.
  (void)v1::StartRequest::descriptor();
  // Gives nullptr when no file is registered under that name, which the callers assert against
  // before using it.
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kSchemaFile);
}

// Fills every field of `msg` (one member of each oneof, the last declared) with a value that
// differs from its zero value, two levels deep.
void Fill(Message* msg, int depth) {
  const Descriptor* d = msg->GetDescriptor();
  const auto* r = msg->GetReflection();
  // Setting one member of a oneof clears the member set before it, which is why the last one
  // declared is the one that remains.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Integer and string values are built from the field number, so two fields of one type in a
    // message hold different values.
    const int n = f->number();
    if (f->is_map()) {
      Message* entry = r->AddMessage(msg, f);
      const FieldDescriptor* k = f->message_type()->map_key();
      const FieldDescriptor* v = f->message_type()->map_value();
      // SetString on the key works for string keys only; reflection aborts on a map with another
      // key type.
      entry->GetReflection()->SetString(entry, k, "key" + std::to_string(n));
      if (v->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // At depth 0 the entry still exists, with its key and a default value.
        if (depth > 0) Fill(entry->GetReflection()->MutableMessage(entry, v), depth - 1);
      } else if (v->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        entry->GetReflection()->SetDouble(entry, v, 0.5 + n);
      } else {
        // Takes any remaining value type to be a string.
        entry->GetReflection()->SetString(entry, v, "val" + std::to_string(n));
      }
      continue;
    }
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        f->is_repeated() ? r->AddInt32(msg, f, -n) : r->SetInt32(msg, f, -n);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        // Needs more than 32 bits: field 3 gets -1099511627779, which a cut to 32 bits would
        // change.
        f->is_repeated() ? r->AddInt64(msg, f, -(int64_t{1} << 40) - n)
                         : r->SetInt64(msg, f, -(int64_t{1} << 40) - n);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        // Above the int32 maximum of 2147483647, so treating the value as signed would show.
        f->is_repeated() ? r->AddUInt32(msg, f, 4000000000u + n)
                         : r->SetUInt32(msg, f, 4000000000u + n);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        // Sets the top bit, which puts the value above the int64 maximum.
        f->is_repeated() ? r->AddUInt64(msg, f, (uint64_t{1} << 63) + n)
                         : r->SetUInt64(msg, f, (uint64_t{1} << 63) + n);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // The double, bool and enum cases use the singular setters, so they hold only while no
        // repeated field of these types reaches them; reflection aborts on the mismatch.
        r->SetDouble(msg, f, 1.25);
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(msg, f, true);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(msg, f, 1);
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        // é takes two bytes in UTF-8, so the length in bytes differs from the number of
        // characters.
        f->is_repeated() ? r->AddString(msg, f, "s" + std::to_string(n) + "é")
                         : r->SetString(msg, f, "s" + std::to_string(n) + "é");
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The depth limit also ends the recursion for message types that contain themselves. At 0,
        // message fields stay unset.
        if (depth > 0) {
          Fill(f->is_repeated() ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth - 1);
        }
        break;
      default:
        break;
    }
  }
}

TEST(SchemaTest, FileRegisteredWithItsDeclarations) {
  const auto* file = Schema();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "runtime.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // The counts pin the schema: adding or removing a top-level enum or message means changing them.
  EXPECT_EQ(file->enum_type_count(), 6);
  EXPECT_EQ(file->message_type_count(), 35);
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "runtime.v1.SandboxService");
  std::vector<std::string> methods;
  for (int i = 0; i < svc->method_count(); ++i) {
    // Each method has to be unary, with one request and one response.
    EXPECT_FALSE(svc->method(i)->client_streaming());
    EXPECT_FALSE(svc->method(i)->server_streaming());
    methods.push_back(svc->method(i)->name());
  }
  // Compared in order of declaration, so moving a method in the schema fails here too.
  EXPECT_EQ(methods, (std::vector<std::string>{"Start", "Checkpoint", "Delete", "Wait", "List",
                                               "Stats", "ListAvailableRuntimes",
                                               "SetNetworkPolicy"}));
  // "meta.pb" never holds the numbers 2 and 5.
  std::vector<int> numbers;
  const auto* meta = v1::SandboxMetadata::descriptor();
  for (int i = 0; i < meta->field_count(); ++i) numbers.push_back(meta->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{1, 3, 4, 6, 7, 8}));
}

TEST(SchemaTest, EveryMessageRoundTripsThroughBinaryForm) {
  const auto* file = Schema();
  ASSERT_NE(file, nullptr);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->full_name());
    // The generated factory hands out the compiled-in class for a descriptor, so the generated
    // parsing code is what runs here.
    std::unique_ptr<Message> in(factory->GetPrototype(d)->New());
    // Depth 2 fills the message, its children and their children.
    Fill(in.get(), 2);
    std::string wire;
    ASSERT_TRUE(in->SerializeToString(&wire));
    std::unique_ptr<Message> out(factory->GetPrototype(d)->New());
    ASSERT_TRUE(out->ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*in, *out)) << out->DebugString();
    // A deep copy is equal and independent.
    std::unique_ptr<Message> copy(in->New());
    copy->CopyFrom(*in);
    EXPECT_TRUE(MessageDifferencer::Equals(*in, *copy));
  }
}

TEST(SchemaTest, EmptyBodyAndAbsentMessagesReadAsZero) {
  v1::StartRequest req;
  // Zero bytes are a valid proto3 message in which nothing is set.
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_FALSE(req.has_rootfs());
  // Reading through an absent message gives its default instance and does not create it, so chains
  // like this need no presence check.
  EXPECT_EQ(req.rootfs().writable_layer_size_bytes(), 0u);
  // S3 is the enum's zero value, so a rootfs without a type cannot be told from one that asks for
  // S3.
  EXPECT_EQ(req.rootfs().type(), v1::S3);
  EXPECT_FALSE(req.rootfs().has_s3_config());

  v1::Mount mount;
  mount.set_image_url("docker.io/library/busybox:latest");
  EXPECT_EQ(mount.host_path(), "");
  EXPECT_EQ(mount.s3_config().bucket(), "");

  v1::SandboxStatus status;
  // Likewise a status whose state was never set reads as running.
  EXPECT_EQ(status.state(), v1::SANDBOX_STATE_RUNNING);
  EXPECT_EQ(EnumText(status.state()), "SANDBOX_STATE_RUNNING");
}

TEST(SchemaTest, UndeclaredEnumNumbersDecodeAndPrintAsDigits) {
  // TrafficRule{action: 7} on the wire: field 1, varint 7.
  v1::TrafficRule rule;
  // The tag byte 0x08 is field 1 shifted left by three, plus wire type 0 for a varint.
  ASSERT_TRUE(rule.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(rule.action()), 7);
  EXPECT_EQ(EnumText(rule.action()), "7");
  EXPECT_EQ(DebugText(rule), "action: 7");
  std::string again;
  ASSERT_TRUE(rule.SerializeToString(&again));
  EXPECT_EQ(again, std::string("\x08\x07", 2));
  EXPECT_EQ(EnumText(v1::IMAGE), "IMAGE");
}

TEST(SchemaTest, MalformedInputIsRefusedUnknownFieldsKept) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // 0x0a is field 1, length-delimited. In the first case 0xc3 opens a two-byte UTF-8 sequence, but
  // 0x28 cannot continue it; in the second, a length of 5 is followed by two bytes. The tag 0x98
  // 0x06 decodes to 0x18 + (6 << 7) = 792, which is field 99 as a varint. "ab" is a literal of its
  // own because a hex escape would swallow both letters as digits.
  const std::vector<Case> cases = {
      {"invalid utf-8 in a string", std::string("\x0a\x02\xc3\x28", 4), false},
      {"truncated length", std::string("\x0a\x05" "ab", 4), false},
      {"unknown field 99", std::string("\x98\x06\x01", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::StartRequest req;
    EXPECT_EQ(req.ParseFromString(c.bytes), c.ok);
    if (c.ok) {
      std::string out;
      ASSERT_TRUE(req.SerializeToString(&out));
      EXPECT_EQ(out, c.bytes);  // the unknown field is kept
    }
  }
}

TEST(SchemaTest, ResourceAmountsTravelAsDoubles) {
  v1::StartRequest req;
  (*req.mutable_resources())["CPU"] = 500;
  // One entry only, because the order of map entries on the wire is not fixed. The entry's length
  // 0x0e is 14: five bytes for the key and nine for the value. "CPU" stands apart from \x03 since
  // C is a hex digit.
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));
  // field 9 (length-delimited, 0x4a), entry: key "CPU" (0x0a 0x03 ...), value field 2 as fixed64
  // (0x11) followed by the IEEE-754 bytes of 500.0 in little-endian order.
  const std::string want("\x4a\x0e\x0a\x03" "CPU" "\x11\x00\x00\x00\x00\x00\x40\x7f\x40", 16);
  EXPECT_EQ(wire, want);
}

TEST(PlainJSONTest, LinuxSandboxResources) {
  v1::LinuxSandboxResources small;
  small.set_cpu_shares(512);
  // 2 to the power of 32: shows that a 64-bit value is neither cut to 32 bits nor written as a
  // string.
  small.set_memory_limit_in_bytes(4294967296);
  EXPECT_EQ(ToPlainJSON(small).dump(), R"({"cpu_shares":512,"memory_limit_in_bytes":4294967296})");

  v1::LinuxSandboxResources full;
  // Fields and map keys are set out of order on purpose of the comparison: the swap limit comes
  // first here and last in the expected text, and "cpu.idle" moves ahead of "memory.high".
  full.set_memory_swap_limit_in_bytes(2048);
  (*full.mutable_unified())["memory.high"] = "max";
  (*full.mutable_unified())["cpu.idle"] = "0";
  auto* hp = full.add_hugepage_limits();
  hp->set_page_size("2MB");
  hp->set_limit(1 << 20);
  full.add_hugepage_limits()->set_page_size("1GB");  // limit 0 is left out
  full.set_cpuset_mems("0");
  full.set_cpuset_cpus("0-3");
  full.set_oom_score_adj(-998);
  full.set_cpu_quota(-1);
  full.set_cpu_period(100000);
  // Setting a plain proto3 scalar to 0 is the same as not setting it, so the key is missing from
  // the expected text and the comparison after reading back still holds.
  full.set_cpu_shares(0);
  const std::string want =
      R"({"cpu_period":100000,"cpu_quota":-1,"oom_score_adj":-998,"cpuset_cpus":"0-3",)"
      R"("cpuset_mems":"0","hugepage_limits":[{"page_size":"2MB","limit":1048576},)"
      R"({"page_size":"1GB"}],"unified":{"cpu.idle":"0","memory.high":"max"},)"
      R"("memory_swap_limit_in_bytes":2048})";
  EXPECT_EQ(ToPlainJSON(full).dump(), want);

  auto back = FromPlainJSON<v1::LinuxSandboxResources>(nlohmann::ordered_json::parse(want));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(MessageDifferencer::Equals(*back, full));

  EXPECT_EQ(ToPlainJSON(v1::LinuxSandboxResources()).dump(), "{}");
}

TEST(PlainJSONTest, S3ConfigRoundTrip) {
  v1::S3Config s3;
  s3.set_endpoint("http://127.0.0.1:9000");
  s3.set_bucket("images");
  s3.set_object("rootfs/alpine.erofs");
  s3.set_access_key_id("AKID");
  s3.set_access_key_secret("s3cr3t");
  const std::string want =
      R"({"endpoint":"http://127.0.0.1:9000","bucket":"images","object":"rootfs/alpine.erofs",)"
      R"("access_key_id":"AKID","access_key_secret":"s3cr3t"})";
  // Plain JSON carries the credentials unmasked, unlike DebugText; a mask here would be read back
  // as the credential.
  EXPECT_EQ(ToPlainJSON(s3).dump(), want);
  // Parses into nlohmann::json, which exercises the other FromPlainJSON overload than the test
  // above.
  auto back = FromPlainJSON<v1::S3Config>(nlohmann::json::parse(want));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*back, s3));
}

TEST(PlainJSONTest, Reading) {
  struct Case {
    const char* json;
    bool ok;
    const char* text;  // DebugText of the result when ok
  };
  // The first three are accepted: an unknown key and a null, a key in other letter case, and the
  // largest int64. The rest are refused: a negative number for an unsigned field, text and a
  // fraction for an integer, one above the int64 maximum, an object where a list belongs, a number
  // as a text map value, and a top level that is no object.
  const std::vector<Case> cases = {
      {R"({"cpu_shares":512,"unknown_key":[1,2],"cpuset_cpus":null})", true, "cpu_shares: 512"},
      {R"({"CPU_Shares":7})", true, "cpu_shares: 7"},
      {R"({"cpu_quota":-5,"memory_limit_in_bytes":9223372036854775807})", true,
       "cpu_quota: -5 memory_limit_in_bytes: 9223372036854775807"},
      {R"({"cpu_shares":-1})", false, ""},
      {R"({"cpu_shares":"512"})", false, ""},
      {R"({"cpu_shares":1.5})", false, ""},
      {R"({"memory_limit_in_bytes":9223372036854775808})", false, ""},
      {R"({"hugepage_limits":{"page_size":"2MB"}})", false, ""},
      {R"({"unified":{"memory.max":1}})", false, ""},
      {R"([1])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = FromPlainJSON<v1::LinuxSandboxResources>(nlohmann::ordered_json::parse(c.json));
    // ASSERT ends the test on a mismatch, so *got below is never read without a value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(DebugText(*got), c.text);
    }
  }
}

TEST(DebugTextTest, MasksCredentialsWhereverTheyOccur) {
  v1::StartRequest req;
  req.set_sandbox_id("sbox-1");
  auto* s3 = req.mutable_rootfs()->mutable_s3_config();
  s3->set_bucket("b");
  s3->set_access_key_id("AKIDROOT");
  s3->set_access_key_secret("SECRETROOT");
  auto* m = req.add_mounts();
  m->set_target("/data");
  m->mutable_s3_config()->set_access_key_id("AKIDMOUNT");
  m->mutable_s3_config()->set_access_key_secret("SECRETMOUNT");
  req.add_mounts()->set_host_path("/host");  // no credentials: nothing added

  const std::string text = DebugText(req);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (const char* secret : {"AKIDROOT", "SECRETROOT", "AKIDMOUNT", "SECRETMOUNT"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("access_key_id: \"******\""), std::string::npos) << text;
  EXPECT_NE(text.find("sandbox_id: \"sbox-1\""), std::string::npos) << text;
  // The search starts at the second mount's path, so a hit would mean that masking had created an
  // S3Config there.
  EXPECT_EQ(text.find("access_key", text.find("/host")), std::string::npos) << text;
  // The caller's message keeps its credentials.
  EXPECT_EQ(req.rootfs().s3_config().access_key_secret(), "SECRETROOT");
  EXPECT_EQ(req.mounts(0).s3_config().access_key_id(), "AKIDMOUNT");

  // An S3Config passed directly is masked too, and its unset key id does not appear as a mask.
  v1::S3Config bare;
  bare.set_access_key_secret("x");
  EXPECT_EQ(DebugText(bare), "access_key_secret: \"******\"");
}

}  // namespace
}  // namespace corvalod::api
