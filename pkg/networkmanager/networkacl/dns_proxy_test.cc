// The DNS proxy's message handling without sockets: the reader on hostile input, answer
// resolution and TTL rewrite (read back with libldns), the resolver file, the limiter.

#include <gtest/gtest.h>

#include <fstream>

#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "test/support/dns_ldns.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

namespace dns = testsupport::dns;

// Feeds hand-built byte vectors and libldns-built packets to the DNS proxy's parsing and rewriting
// functions and checks the results, with no proxy running. Malformed messages are written byte by
// byte, because lengths, counts and pointers have to lie in exact ways; well-formed ones come from
// the ldns helpers, which also read rewritten payloads back, so the encoding is judged by a second
// implementation. Error texts are mostly compared exactly, which ties a failure to its cause. The
// last tests cover resolver file parsing, concurrency slots and the merging of grants, and share
// no state with the others.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> out;
  for (int v : b) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// A header with one question and the given name bytes, then type A class IN.
std::vector<uint8_t> WithName(std::vector<uint8_t> name, int qdcount = 1) {
  // The header takes 12 bytes, so the name starts at offset 12, which the pointer cases rely on.
  // Only the low byte of the question count is filled, so qdcount must stay below 256.
  std::vector<uint8_t> m = Bytes({0x12, 0x34, 0x01, 0x00, 0, qdcount, 0, 0, 0, 0, 0, 0});
  m.insert(m.end(), name.begin(), name.end());
  for (int b : {0, 1, 0, 1}) m.push_back(static_cast<uint8_t>(b));
  return m;
}

TEST(DNSMessageTest, HostileRequestsFailWithoutAnAnswer) {
  // Each label is within the 63-byte limit for a label, so only the total length of the name can
  // be what gets it refused.
  std::vector<uint8_t> longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  longName.push_back(0);  // 5 * 64 + 1 = 321 bytes
  // Offsets decide the pointer cases. With the name at 12, the bytes 0xC0, 12 point at themselves;
  // 0xC0, 14 points just after the pointer, at a readable name that is refused only for lying
  // ahead; 0xC0, 0xFF means offset 255 in an 18-byte message. In "type cut short" the name ends
  // properly and one of the two type bytes is left.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"empty", {}},
      {"truncated header", Bytes({0x12, 0x34, 0x01})},
      {"no questions", Bytes({0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"question count past the end", WithName(Bytes({1, 'a', 0}), 2)},
      {"name cut short", Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'})},
      {"type cut short", Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0})},
      {"pointer to itself", WithName(Bytes({0xC0, 12}))},
      {"pointer forwards", WithName(Bytes({0xC0, 14, 1, 'a', 0}))},
      {"pointer past the end", WithName(Bytes({0xC0, 0xFF}))},
      {"name over 255 bytes", WithName(longName)},
      {"label type 0x40", WithName(Bytes({0x41, 'a', 0}))},
  };
  // 11000 questions that each point at one 253-byte name: 66 KB as sent, 2.8 MB when echoed
  // expanded.
  std::vector<uint8_t> bomb;
  {
    // Four labels of 1 + 62 bytes and the final zero make 4 * 63 + 1 = 253, just under the
    // 255-byte limit, so the name itself is valid and the size check is what has to stop the
    // message.
    std::vector<uint8_t> name;
    for (int i = 0; i < 4; ++i) {
      name.push_back(62);
      name.insert(name.end(), 62, 'b');
    }
    name.push_back(0);  // 253 bytes
    // The count is big-endian: 0x2A * 256 + 0xF8 = 10752 + 248 = 11000.
    bomb = Bytes({0x12, 0x34, 0x01, 0x00, 0x2A, 0xF8, 0, 0, 0, 0, 0, 0});  // 11000 questions
    bomb.insert(bomb.end(), name.begin(), name.end());
    for (int b : {0, 1, 0, 1}) bomb.push_back(static_cast<uint8_t>(b));
    // Starts at 1 because the first question carries the name in full. Each further one costs 6
    // bytes here, but 253 + 4 = 257 bytes once its name is expanded.
    for (int i = 1; i < 11000; ++i) {
      for (int b : {0xC0, 12, 0, 1, 0, 1}) bomb.push_back(static_cast<uint8_t>(b));
    }
  }
  // The exact text matters: a miscounted question section would fail too, but with another error,
  // and the size limit would go untested.
  EXPECT_EQ(parseDNSHeaderAndQuestions(bomb).error().Message(),
            "dns: question section exceeds the largest DNS message");
  for (const auto& [what, msg] : cases) {
    SCOPED_TRACE(what);
    // An error response echoes the questions of the request, so a request whose questions can't be
    // read gets no response at all, not even SERVFAIL.
    EXPECT_FALSE(dnsErrorResponse(msg, dnsRcodeServFail).has_value());
  }
  // The same bytes as the "no questions" case, here to pin the reason: the header is complete and
  // the count is zero, which is reported apart from a parse failure.
  EXPECT_EQ(dnsErrorResponse(Bytes({0x12, 0x34, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), 2)
                .error()
                .Message(),
            "DNS request has no questions");

  // Two pointers that point at each other: the second points backwards to the first, the first
  // forwards, which is refused.
  std::vector<uint8_t> loop = Bytes({0x12, 0x34, 0x01, 0x00, 0, 2, 0, 0, 0, 0, 0, 0,
                                     0xC0, 18, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1});
  // The questions sit at offsets 12 and 18, so the parse already stops at the first one, whose
  // pointer goes from 12 up to 18.
  EXPECT_FALSE(parseDNSHeaderAndQuestions(loop).has_value());
}

// Two forms of a name are kept apart: the parsed one preserves the sender's letter case and the
// final dot, and is what a response must echo, while the canonical one is for comparing and
// looking up.
TEST(DNSMessageTest, NamesStandAsWrittenAndSynthesisedAnswersEchoThem) {
  auto query = dns::Query(0xBEEF, {"WwW.ExAmple.COM. A", "other.example. AAAA"}, true);
  auto m = parseDNSHeaderAndQuestions(query);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(m->questions[0].name, "WwW.ExAmple.COM.");
  // Canonical form strips the surrounding spaces and the final dot and lowers the case, so
  // differently written forms of one name give the same key.
  EXPECT_EQ(canonicalDNSName(" WwW.ExAmple.COM. "), "www.example.com");

  auto refused = dnsErrorResponse(query, dnsRcodeRefused);
  ASSERT_TRUE(refused.has_value());
  auto pkt = dns::Parse(*refused);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(ldns_pkt_id(pkt.get()), 0xBEEF);
  EXPECT_TRUE(ldns_pkt_qr(pkt.get()));
  EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
  EXPECT_TRUE(ldns_pkt_ra(pkt.get()));
  EXPECT_FALSE(ldns_pkt_aa(pkt.get()));
  EXPECT_EQ(ldns_pkt_get_rcode(pkt.get()), LDNS_RCODE_REFUSED);
  EXPECT_EQ(ldns_pkt_qdcount(pkt.get()), 2);
  // The counts are unsigned, so a zero sum means that each of the three sections is empty.
  EXPECT_EQ(ldns_pkt_ancount(pkt.get()) + ldns_pkt_nscount(pkt.get()) + ldns_pkt_arcount(pkt.get()),
            0);
  // ldns_rdf2str allocates the string and the caller must free it. The owner is compared with its
  // case intact, as the query wrote it.
  char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt.get()), 0)));
  EXPECT_STREQ(owner, "WwW.ExAmple.COM.");
  std::free(owner);

  // A name with an escaped dot inside a label stays one label.
  auto odd = WithName(Bytes({3, 'a', '.', 'b', 1, 'c', 0}));
  auto oddMsg = parseDNSHeaderAndQuestions(odd);
  ASSERT_TRUE(oddMsg.has_value());
  // Without the backslash this would print as "a.b.c.", the same text as a name of three labels,
  // and the two different names could no longer be told apart.
  EXPECT_EQ(oddMsg->questions[0].name, "a\\.b.c.");
}

// An upstream answer to "a.example. A" with `ancount` answers and the given record bytes.
std::vector<uint8_t> UpstreamAnswer(std::vector<uint8_t> records, int ancount = 1) {
  // Flags 0x8180 mark a response with recursion desired and available and response code 0. The
  // question takes 11 bytes of name and 4 of type and class, so the records start at 12 + 15 = 27.
  std::vector<uint8_t> m = Bytes({0x12, 0x34, 0x81, 0x80, 0, 1, 0, ancount, 0, 0, 0, 0});
  // The list type is spelled out because the braces mix int and char, from which the loop could
  // not deduce one element type.
  for (int b : std::initializer_list<int>{1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}) {
    m.push_back(static_cast<uint8_t>(b));
  }
  m.insert(m.end(), records.begin(), records.end());
  return m;
}

// One record owned by the question's name (a pointer to offset 12): type, class IN, TTL 60,
// the rdlength as given and the data.
std::vector<uint8_t> Record(int type, int rdlength, std::vector<uint8_t> data) {
  // The length is a separate argument and is not checked against the data, so a case can state a
  // false one. The fixed fields take 12 bytes, which puts the data of a first record at 27 + 12 =
  // 39.
  std::vector<uint8_t> r = Bytes({0xC0, 12, 0, type, 0, 1, 0, 0, 0, 60, rdlength >> 8, rdlength & 0xFF});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(DNSMessageTest, MalformedUpstreamAnswersFailTheParse) {
  // One valid A record of 16 bytes. With a count of 2 the message ends at 27 + 16 = 43, just where
  // the second record's name should begin, hence the name error; with a count of 1 the same record
  // parses.
  std::vector<uint8_t> twoGood = Record(1, 4, Bytes({192, 0, 2, 1}));
  // The answer section starts at 27; a CNAME target written at 39 (its data) that points at 41,
  // past itself, and one that points at itself.
  const std::pair<const char*, std::pair<std::vector<uint8_t>, const char*>> cases[] = {
      {"rdlength past the end", {UpstreamAnswer(Record(1, 16, Bytes({192, 0, 2, 1}))), "dns: record data overflows the message"}},
      {"A data of 5 bytes", {UpstreamAnswer(Record(1, 5, Bytes({192, 0, 2, 1, 9}))), "dns: A record data is not 4 bytes"}},
      {"A data of 3 bytes", {UpstreamAnswer(Record(1, 3, Bytes({192, 0, 2}))), "dns: A record data is not 4 bytes"}},
      {"record cut inside its fixed fields", {UpstreamAnswer(Bytes({0xC0, 12, 0, 1, 0, 1, 0, 0})), "dns: resource record overflows the message"}},
      {"answer count past the records", {UpstreamAnswer(twoGood, 2), "dns: name overflows the message"}},
      {"owner name pointing at itself", {UpstreamAnswer(Bytes({0xC0, 27, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})), "dns: bad compression pointer"}},
      {"owner name pointing forwards", {UpstreamAnswer(Bytes({0xC0, 29, 0, 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})), "dns: bad compression pointer"}},
      {"CNAME target pointing at itself", {UpstreamAnswer(Record(5, 2, Bytes({0xC0, 39}))), "dns: bad compression pointer"}},
      {"CNAME target pointing forwards", {UpstreamAnswer(Record(5, 2, Bytes({0xC0, 41, 0}))), "dns: bad compression pointer"}},
      {"CNAME target longer than its data", {UpstreamAnswer(Record(5, 2, Bytes({1, 'b', 0}))), "dns: CNAME data length mismatch"}},
      {"CNAME target cut by the end", {UpstreamAnswer(Record(5, 3, Bytes({5, 'b', 'c'}))), "dns: name overflows the message"}},
      {"label type 0x80 in an answer", {UpstreamAnswer(Bytes({0x81, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})), "dns: bad label type"}},
  };
  for (const auto& [what, c] : cases) {
    SCOPED_TRACE(what);
    auto m = parseDNSMessage(c.first);
    ASSERT_FALSE(m.has_value());
    // Comparing the text shows that each case trips the check it was built for and not an earlier
    // one.
    EXPECT_EQ(m.error().Message(), c.second);
    // Nothing of such an answer becomes a grant.
    EXPECT_FALSE(resolveDNSResponse(c.first, {"a.example."}).has_value());
  }
  // The same bytes with consistent lengths parse.
  auto good = parseDNSMessage(UpstreamAnswer(twoGood));
  ASSERT_TRUE(good.has_value()) << good.error().Message();
  ASSERT_EQ(good->records.size(), 1u);
  EXPECT_EQ(good->records[0].name, "a.example.");
  EXPECT_EQ(good->records[0].a, (std::array<uint8_t, 4>{192, 0, 2, 1}));
  // The accepted counterpart of the CNAME cases above: the pointer goes backwards, and the length
  // of 2 counts the bytes as written, not the longer name they expand to.
  auto cname = parseDNSMessage(UpstreamAnswer(Record(5, 2, Bytes({0xC0, 12}))));
  ASSERT_TRUE(cname.has_value()) << cname.error().Message();
  EXPECT_EQ(cname->records[0].target, "a.example.");
}

// Builds c0 -> c1 -> ... -> c<links> and an A record at the end, links + 1 records in all. The ttl
// applies to the CNAMEs; the A record keeps 300.
std::vector<std::string> ChainRecords(int links, uint32_t ttl = 300) {
  std::vector<std::string> rr;
  for (int i = 0; i < links; ++i) {
    rr.push_back("c" + std::to_string(i) + ".example. " + std::to_string(ttl) + " IN CNAME c" +
                 std::to_string(i + 1) + ".example.");
  }
  rr.push_back("c" + std::to_string(links) + ".example. 300 IN A 192.0.2.1");
  return rr;
}

// TTLs are held between 1 and 3600, and a record further down a chain gets no more than the lowest
// TTL before it. An OPT record must be skipped, since its TTL field holds the extended code and
// flags, among them the DO bit checked below.
TEST(ResolveDNSResponseTest, ClampsAndLowersTTLsAndLeavesOPTAlone) {
  auto query = dns::Query(7, {"www.example. A"});
  dns::AnswerSpec spec;
  // edge.example has both an address and a further CNAME, and both are followed. Its A record goes
  // from 0 to 1; far.example gets min(3600, 30, 600) = 30. The first owner's capitals must not
  // keep it from matching the requested name.
  spec.answer = {"WWW.example. 86400 IN CNAME edge.example.", "edge.example. 0 IN A 192.0.2.1",
                 "edge.example. 30 IN CNAME far.example.", "far.example. 600 IN A 192.0.2.2"};
  spec.authority = {"example. 86400 IN NS ns.example."};
  spec.additional = {"other.example. 0 IN A 192.0.2.9"};
  spec.edns = true;
  auto answer = dns::Answer(query, spec);

  auto r = resolveDNSResponse(answer, {"www.example."});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::map<std::string, uint32_t> got;
  // The map's key is the canonical name, without the final dot of the name that was passed in.
  for (const auto& a : r->addresses.at("www.example")) {
    got[errord::Sprintf("%d.%d.%d.%d", a.IP[0], a.IP[1], a.IP[2], a.IP[3])] = a.TTL;
  }
  EXPECT_EQ(got, (std::map<std::string, uint32_t>{{"192.0.2.1", 1}, {"192.0.2.2", 30}}));

  auto pkt = dns::Parse(r->payload);
  ASSERT_TRUE(pkt);
  EXPECT_EQ(dns::TTLs(pkt.get(), LDNS_SECTION_ANSWER),
            (std::vector<std::string>{"www.example. CNAME 3600", "edge.example. A 1",
                                      "edge.example. CNAME 30", "far.example. A 30"}));
  EXPECT_EQ(dns::TTLs(pkt.get(), LDNS_SECTION_AUTHORITY),
            (std::vector<std::string>{"example. NS 3600"}));
  EXPECT_TRUE(ldns_pkt_edns_do(pkt.get()));
  EXPECT_EQ(ldns_pkt_edns_udp_size(pkt.get()), 1232);
  // Only the TTL fields changed.
  ASSERT_EQ(r->payload.size(), answer.size());

  // An A record behind a 60 s CNAME carries at most 60.
  dns::AnswerSpec behind;
  behind.answer = {"a.example. 60 IN CNAME b.example.", "b.example. 300 IN A 192.0.2.7"};
  auto low = resolveDNSResponse(dns::Answer(dns::Query(8, {"a.example. A"}), behind), {"a.example"});
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(dns::TTLs(dns::Parse(low->payload).get(), LDNS_SECTION_ANSWER),
            (std::vector<std::string>{"a.example. CNAME 60", "b.example. A 60"}));
}

TEST(ResolveDNSResponseTest, ChainsLoopsAndLimits) {
  auto resolve = [](const std::vector<std::string>& records, const std::string& name) {
    dns::AnswerSpec spec;
    spec.answer = records;
    return resolveDNSResponse(dns::Answer(dns::Query(1, {name + " A"}), spec), {name});
  };
  // The boundary from both sides: 32 CNAMEs before the address are followed, while 33 fail the
  // whole response instead of yielding a partial result.
  auto ok = resolve(ChainRecords(32), "c0.example.");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->addresses.at("c0.example").size(), 1u);
  auto tooLong = resolve(ChainRecords(33), "c0.example.");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "DNS CNAME chain for c0.example exceeds 32 links");

  // A loop is not an error. The addresses found at both names are returned, and each name counts
  // once, so the result has two entries.
  auto loop = resolve({"a.example. 300 IN CNAME b.example.", "b.example. 200 IN CNAME a.example.",
                       "b.example. 300 IN A 192.0.2.3", "a.example. 300 IN A 192.0.2.4"},
                      "a.example.");
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->addresses.at("a.example").size(), 2u);

  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("m.example. 60 IN A 10.0.1." + std::to_string(i));
  auto tooMany = resolve(many, "m.example.");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(),
            "DNS response for m.example has 65 reachable A records; maximum is 64");
  many.pop_back();
  EXPECT_TRUE(resolve(many, "m.example.").has_value());
}

// Each response carries a usable A record, yet no address may come out of it: code 3 is NXDOMAIN,
// 2 is SERVFAIL, and the last case is a success marked as truncated. The call still succeeds,
// because the payload is to be passed on with its TTLs clamped.
TEST(ResolveDNSResponseTest, ErrorCodesAndTruncationResolveToNothing) {
  for (auto [rcode, tc] : {std::pair{3, false}, std::pair{2, false}, std::pair{0, true}}) {
    dns::AnswerSpec spec;
    spec.rcode = static_cast<uint8_t>(rcode);
    spec.truncated = tc;
    spec.answer = {"a.example. 0 IN A 192.0.2.1"};
    spec.authority = {"example. 7200 IN SOA ns.example. host.example. 1 2 3 4 5"};
    auto r = resolveDNSResponse(dns::Answer(dns::Query(1, {"a.example. A"}), spec), {"a.example."});
    ASSERT_TRUE(r.has_value());
    // at() throws on a missing key, so this also requires the name to be present with an empty
    // list.
    EXPECT_TRUE(r->addresses.at("a.example").empty());
    auto pkt = dns::Parse(r->payload);
    EXPECT_EQ(dns::TTLs(pkt.get(), LDNS_SECTION_AUTHORITY),
              (std::vector<std::string>{"example. SOA 3600"}));
  }
  // A query in place of an answer: it parses, but its response bit is clear.
  auto query = dns::Query(1, {"a.example. A"});
  EXPECT_EQ(resolveDNSResponse(query, {"a.example"}).error().Message(),
            "DNS payload is not a response");
  // rfind with position 0 tests for a prefix, which leaves the parser's own text after it open.
  EXPECT_EQ(resolveDNSResponse(Bytes({1, 2, 3}), {"a"}).error().Message().rfind(
                "unpack DNS response: ", 0),
            0u);
}

// The answer's only record is named by a compression pointer to offset 1, where a 27-byte label
// begins that runs over the record's own TTL field: clamping that TTL would rename the record.
TEST(ResolveDNSResponseTest, ARewriteThatWouldChangeANameIsRefused) {
  // The label's length byte, 27, is the low byte of the ID at offset 1, so the label covers
  // offsets 2 to 28. The record starts at 19 and its TTL lies at 25 to 28, inside the label; the
  // zero at 29, the high byte of the data length, ends the name. Raising the TTL to 1 would change
  // byte 28, the label's last.
  const std::vector<uint8_t> answer = {
      0x00, 27,   0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,  // header: ID 27, one question, one answer
      1,    'a',  0,    0,    1, 0, 1,                 // a. A IN
      0xc0, 0x01, 0,    1,    0, 1,                    // the name at offset 1, A IN
      0,    0,    0,    0,                             // TTL 0, raised to 1 by the rewrite
      0,    4,    192,  0,    2, 1};
  // The pointer goes backwards and the name is well formed, so parsing has to succeed. That shows
  // the refusal below comes from the rewrite.
  auto m = parseDNSMessage(answer);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->records.size(), 1u);
  auto r = resolveDNSResponse(answer, {"a."});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "DNS response names overlap its TTL fields");
}

TEST(ResolverUpstreamsTest, ResolverFileCases) {
  testsupport::TempDir dir;
  const std::array<uint8_t, 4> bridge{10, 0, 0, 1};
  auto upstreams = [&](const std::string& text) {
    std::string path = dir.Sub("resolv.conf");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the file is read. Each call replaces the previous contents.
    std::ofstream(path) << text;
    return resolverUpstreams(path, bridge);
  };
  auto r = upstreams(
      "# comment\n;nameserver 1.1.1.1\n#nameserver 9.9.9.9\nsearch example\n"
      "nameserver 10.0.0.1\nnameserver [192.0.2.53]\nnameserver bogus\nnameserver\n"
      "  nameserver   2001:db8::1  \nnameserver 192.0.2.53\n");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Skipped are comments, other keywords, the bridge's own address, and entries with an invalid or
  // absent address. Brackets around an address are accepted and spaces ignored, file order and
  // duplicates are kept, and an IPv6 address is bracketed so that its port can be told apart.
  EXPECT_EQ(*r, (std::vector<std::string>{"192.0.2.53:53", "[2001:db8::1]:53", "192.0.2.53:53"}));

  const std::string path = dir.Sub("resolv.conf");
  // A file that names just the bridge is an error and not an empty list, so a caller never starts
  // out with no upstream.
  auto only = upstreams("nameserver 10.0.0.1\n");
  EXPECT_EQ(only.error().Message(), "resolver source " + path + " has no usable nameserver");
  auto missing = resolverUpstreams(dir.Sub("absent"), bridge);
  EXPECT_EQ(missing.error().Message().rfind("open resolver source " + dir.Sub("absent") + ": ", 0),
            0u);
}

TEST(DNSConcurrencyLimiterTest, LimitsAndSlots) {
  EXPECT_EQ(newDNSConcurrencyLimiter(0, 1).error().Message(),
            "DNS proxy concurrency limit must be positive");
  EXPECT_EQ(newDNSConcurrencyLimiter(1, 0).error().Message(),
            "DNS proxy per-sandbox concurrency limit must be positive");
  EXPECT_EQ(newDNSConcurrencyLimiter(10, 20).error().Message(),
            "DNS proxy per-sandbox concurrency limit 20 exceeds global limit 10");

  auto l = newDNSConcurrencyLimiter(2, 1);
  ASSERT_TRUE(l.has_value());
  // A successful acquire returns a callable that gives the slot back; a refused one returns an
  // empty callable, which must not be called.
  auto a = (*l)->tryAcquire("10.0.0.2");
  ASSERT_TRUE(a);
  // One of the two global slots is still free here, so this refusal comes from the per-sandbox
  // limit of 1.
  EXPECT_FALSE((*l)->tryAcquire("10.0.0.2"));
  auto b = (*l)->tryAcquire("10.0.0.3");
  ASSERT_TRUE(b);
  EXPECT_FALSE((*l)->tryAcquire("10.0.0.4"));  // the global limit
  a();
  auto c = (*l)->tryAcquire("10.0.0.2");
  EXPECT_TRUE(c);
  b();
  c();
  // Three slots were taken and three given back, so zero also shows that the two refused attempts
  // left nothing counted.
  EXPECT_EQ((*l)->inFlightForTest(), 0);
}

TEST(DomainGrantsTest, DeduplicateKeepsTheLatestExpiryInKeyOrder) {
  std::vector<persistedDomainGrant> in = {
      {"b.example", "10.0.0.1", 5, 0}, {"a.example", "10.0.0.9", 1, 1},
      {"a.example", "10.0.0.10", 3, 0}, {"b.example", "10.0.0.1", 9, 0},
      {"a.example", "10.0.0.9", 2, 0},
  };
  EXPECT_EQ(deduplicateDomainGrants(in),
            (std::vector<persistedDomainGrant>{{"a.example", "10.0.0.10", 3, 0},
                                               {"a.example", "10.0.0.9", 2, 0},
                                               {"a.example", "10.0.0.9", 1, 1},
                                               {"b.example", "10.0.0.1", 9, 0}}));
}

}  // namespace
}  // namespace corvalod::networkacl
