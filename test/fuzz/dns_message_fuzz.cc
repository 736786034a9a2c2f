// DNS messages as a sandbox sends them to the proxy and as an upstream answers: the question
// reader, the whole-message reader, the error answer and the TTL rewrite of an answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/networkmanager/networkacl/dns_message.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "test/fuzz/fuzz_check.h"

using namespace corvalod::networkacl;

namespace {

// A name's wire form is at most 255 bytes and ends with the root label.
void CheckQuestion(const dnsQuestion& q) {
  FUZZ_CHECK(!q.wire.empty() && q.wire.size() <= 255);
  FUZZ_CHECK(q.wire.back() == 0);
  FUZZ_CHECK(!q.name.empty() && q.name.back() == '.');
}

void CheckMessage(const dnsMessage& m, size_t size) {
  FUZZ_CHECK(m.questions.size() == m.header.qdcount);
  for (const dnsQuestion& q : m.questions) CheckQuestion(q);
  for (const dnsRecord& r : m.records) {
    FUZZ_CHECK(r.ttlOffset >= 12 && r.ttlOffset + 4 <= size);
    FUZZ_CHECK(!r.name.empty() && r.name.back() == '.');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);

  auto head = parseDNSHeaderAndQuestions(msg);
  if (head) {
    CheckMessage(*head, size);
    FUZZ_CHECK(head->records.empty());
    // The questions packed again read back the same.
    auto packed = packDNSHeaderAndQuestions(head->header, head->questions);
    auto again = parseDNSHeaderAndQuestions(packed);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->questions.size() == head->questions.size());
    for (size_t i = 0; i < head->questions.size(); ++i) {
      FUZZ_CHECK(again->questions[i].name == head->questions[i].name);
      FUZZ_CHECK(again->questions[i].wire == head->questions[i].wire);
      FUZZ_CHECK(again->questions[i].type == head->questions[i].type);
      FUZZ_CHECK(again->questions[i].qclass == head->questions[i].qclass);
    }
  }

  // The answer the proxy sends for a query it refuses or cannot serve.
  auto refused = dnsErrorResponse(msg, dnsRcodeRefused);
  FUZZ_CHECK(refused.has_value() == (head.has_value() && !head->questions.empty()));
  if (refused) {
    auto back = parseDNSMessage(*refused);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->header.response() && back->header.rcode() == dnsRcodeRefused);
    FUZZ_CHECK(back->header.id == head->header.id);
    FUZZ_CHECK(back->questions.size() == head->questions.size());
  }

  auto whole = parseDNSMessage(msg);
  if (!whole) return 0;
  CheckMessage(*whole, size);
  FUZZ_CHECK(head.has_value());

  // As an upstream's answer to its own questions: the rewrite changes TTL fields only.
  std::vector<std::string> names;
  for (const dnsQuestion& q : whole->questions) names.push_back(q.name);
  auto resolved = resolveDNSResponse(msg, names);
  if (!resolved) return 0;
  FUZZ_CHECK(resolved->payload.size() == size);
  auto rewritten = parseDNSMessage(resolved->payload);
  FUZZ_CHECK(rewritten.has_value());
  FUZZ_CHECK(rewritten->records.size() == whole->records.size());
  for (size_t i = 0; i < whole->records.size(); ++i) {
    const dnsRecord& before = whole->records[i];
    const dnsRecord& after = rewritten->records[i];
    FUZZ_CHECK(after.name == before.name && after.type == before.type);
    if (after.type != dnsTypeOPT) {
      FUZZ_CHECK(after.ttl >= minDomainGrantTTL && after.ttl <= maxDomainGrantTTL);
    }
  }
  for (const auto& [name, addrs] : resolved->addresses) {
    FUZZ_CHECK(addrs.size() <= maxDNSAddresses);
    for (const resolvedAddress& a : addrs) {
      FUZZ_CHECK(a.TTL >= minDomainGrantTTL && a.TTL <= maxDomainGrantTTL);
    }
  }
  return 0;
}
