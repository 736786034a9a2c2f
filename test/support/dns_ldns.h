// DNS messages for tests, built and read with libldns, so that the proxy's own reader and writer
// are checked against an independent implementation. Link PkgConfig::LDNS.
#pragma once

#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvalod::testsupport::dns {

struct PktDeleter {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktDeleter>;

inline std::vector<uint8_t> Wire(const ldns_pkt* pkt) {
  uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&out, pkt, &size), LDNS_STATUS_OK);
  std::vector<uint8_t> wire(out, out + size);
  std::free(out);
  return wire;
}

inline Pkt Parse(std::span<const uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, wire.data(), wire.size()) != LDNS_STATUS_OK) return nullptr;
  return Pkt(pkt);
}

inline ldns_rr* RR(const std::string& text) {
  ldns_rr* rr = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return rr;
}

// A query with the questions "<name> <type>" (class IN), e.g. {"a.example. A"}.
inline std::vector<uint8_t> Query(uint16_t id, const std::vector<std::string>& questions,
                                  bool rd = true) {
  Pkt pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), id);
  ldns_pkt_set_rd(pkt.get(), rd);
  for (const auto& q : questions) {
    ldns_rr* rr = nullptr;
    std::string text = q.find(" IN ") == std::string::npos
                           ? q.substr(0, q.find(' ')) + " IN" + q.substr(q.find(' '))
                           : q;
    EXPECT_EQ(ldns_rr_new_question_frm_str(&rr, text.c_str(), nullptr, nullptr), LDNS_STATUS_OK)
        << text;
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
  }
  return Wire(pkt.get());
}

struct AnswerSpec {
  uint8_t rcode = 0;
  std::vector<std::string> answer;      // records in presentation form
  std::vector<std::string> authority;
  std::vector<std::string> additional;
  bool truncated = false;
  bool edns = false;  // an OPT record with the DO flag and a 1232-byte UDP size
  int idDelta = 0;    // an answer with a wrong ID
  std::string questionOverride;  // "<name> <type>" in place of the first question
};

// The answer to `query`: its ID, opcode, RD and questions, QR and RA set.
inline std::vector<uint8_t> Answer(std::span<const uint8_t> query, const AnswerSpec& spec) {
  Pkt q = Parse(query);
  EXPECT_TRUE(q != nullptr);
  if (!q) return {};
  Pkt pkt(ldns_pkt_new());
  ldns_pkt_set_id(pkt.get(), static_cast<uint16_t>(ldns_pkt_id(q.get()) + spec.idDelta));
  ldns_pkt_set_qr(pkt.get(), true);
  ldns_pkt_set_ra(pkt.get(), true);
  ldns_pkt_set_rd(pkt.get(), ldns_pkt_rd(q.get()));
  ldns_pkt_set_opcode(pkt.get(), ldns_pkt_get_opcode(q.get()));
  ldns_pkt_set_rcode(pkt.get(), spec.rcode);
  ldns_pkt_set_tc(pkt.get(), spec.truncated);
  ldns_rr_list* qs = ldns_pkt_question(q.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
    ldns_rr* rr = ldns_rr_clone(ldns_rr_list_rr(qs, i));
    if (i == 0 && !spec.questionOverride.empty()) {
      ldns_rr_free(rr);
      std::string text = spec.questionOverride;
      text = text.substr(0, text.find(' ')) + " IN" + text.substr(text.find(' '));
      EXPECT_EQ(ldns_rr_new_question_frm_str(&rr, text.c_str(), nullptr, nullptr),
                LDNS_STATUS_OK);
    }
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, rr);
  }
  for (const auto& r : spec.answer) ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ANSWER, RR(r));
  for (const auto& r : spec.authority) ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_AUTHORITY, RR(r));
  for (const auto& r : spec.additional) {
    ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_ADDITIONAL, RR(r));
  }
  if (spec.edns) {
    ldns_pkt_set_edns_udp_size(pkt.get(), 1232);
    ldns_pkt_set_edns_do(pkt.get(), true);
  }
  return Wire(pkt.get());
}

// The TTLs of a section's records as "<owner> <type> <ttl>" lines, in order.
inline std::vector<std::string> TTLs(const ldns_pkt* pkt, ldns_pkt_section section) {
  std::vector<std::string> out;
  ldns_rr_list* list = ldns_pkt_get_section_clone(pkt, section);
  for (size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(list, i);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    out.push_back(std::string(owner) + " " + type + " " + std::to_string(ldns_rr_ttl(rr)));
    std::free(owner);
    std::free(type);
  }
  ldns_rr_list_deep_free(list);
  return out;
}

}  // namespace corvalod::testsupport::dns
