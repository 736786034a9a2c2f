// Network access control through the service over gRPC, with the real access-control manager on
// the service's metadata store and a recording enforcement backend.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "service/rpc_test_harness.h"
#include "test/fakes/acl_backend_fake.h"

namespace corvalod::server {
namespace {

// Uses EXPECT because ASSERT cannot return from a function that yields a value; a malformed policy
// text fails the test, but the request is still sent.
v1::SetNetworkPolicyRequest PolicyRequest(const std::string& id, const std::string& text) {
  v1::SetNetworkPolicyRequest req;
  req.set_sandbox_id(id);
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, req.mutable_network_policy()));
  return req;
}

TEST(AccessControlServiceTest, StartPolicyChangeAndDeleteReachTheManager) {
  // Declared before the harness, so it is destroyed after it and the recording backend outlives
  // the service.
  fakes::RecordedACL acl;
  testing::Harness h(testing::HarnessOptions{.acl = true, .newNetworkACL = acl.factory()});
  h.Up();
  auto req = h.Request("sbox-p", {"/bin/sleep", "60"});
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "traffic { default_action: NETWORK_POLICY_ACTION_DENY }", req.mutable_network_policy()));
  ASSERT_TRUE(h.client->Start(req).ok());
  // This sandbox starts successfully but gets no entry, so the count of one below is sbox-p alone.
  ASSERT_TRUE(h.client->Start(h.Request("sbox-r", {"/bin/sleep", "60"}, "runc")).ok());
  auto entries = acl.stored();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("sbox-p").Generation, 1u);
  EXPECT_FALSE(entries.at("sbox-p").Policy.Empty());

  auto changed = h.client->SetNetworkPolicy(
      PolicyRequest("sbox-p", "traffic { default_action: NETWORK_POLICY_ACTION_ALLOW }"));
  ASSERT_TRUE(changed.status.ok()) << changed.status.error_message();
  // Registration stored generation 1, and the accepted change moves it to 2.
  EXPECT_EQ(acl.stored().at("sbox-p").Generation, 2u);
  auto unknown = h.client->SetNetworkPolicy(PolicyRequest("sbox-none", "traffic { default_action: NETWORK_POLICY_ACTION_DENY }"));
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::NOT_FOUND);

  v1::DeleteRequest del;
  del.set_id("sbox-p");
  ASSERT_TRUE(h.client->Delete(del).status.ok());
  // Empty also means that the refused change for sbox-none left no entry behind.
  EXPECT_TRUE(acl.stored().empty());
  h.Down();
}

}  // namespace
}  // namespace corvalod::server
