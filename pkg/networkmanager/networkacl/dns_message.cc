/*
 * Parses DNS messages into headers, questions and records, and writes messages that hold only a
 * header and questions. One Reader walks the message from front to back: the header's counts
 * decide how many questions and then records are read, and the first malformed item fails the
 * whole parse. Names are expanded through compression pointers while reading resumes after the
 * first one. Each record keeps the offset of its TTL, which patchDNSTTL later uses to overwrite
 * the field in place.
 */
#include "pkg/networkmanager/networkacl/dns_message.h"

#include "pkg/errord/format.h"

namespace corvalod::networkacl {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxMessage = 65535;
// Counts every length byte and the root label: "example.com" takes 1+7+1+3+1 = 13 bytes.
constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;
// A name whose pointers all point backwards ends anyway; this only bounds the work per name.
constexpr int kMaxPointers = 128;

// The fixed-width reads and skip do no check of their own: call need() for the bytes first. name()
// checks for itself. The offset stays at or below the message size throughout.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> msg) : msg_(msg) {}

  size_t offset() const { return off_; }
  size_t size() const { return msg_.size(); }

  errord::Error need(size_t n, const char* what) const {
    // Comparing with what is left, not adding n to the offset, cannot wrap, because the offset is
    // at most the size.
    if (msg_.size() - off_ < n) return errord::Errorf("dns: %s overflows the message", what);
    return {};
  }
  uint8_t u8() { return msg_[off_++]; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>((msg_[off_] << 8) | msg_[off_ + 1]);
    off_ += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t v = (static_cast<uint32_t>(msg_[off_]) << 24) |
                 (static_cast<uint32_t>(msg_[off_ + 1]) << 16) |
                 (static_cast<uint32_t>(msg_[off_ + 2]) << 8) | msg_[off_ + 3];
    off_ += 4;
    return v;
  }
  void skip(size_t n) { off_ += n; }

  // Reads the name at the current offset and moves past it (past its first pointer when it is
  // compressed). `wire` receives the expanded labels.
  errord::Result<std::string> name(std::vector<uint8_t>* wire) {
    std::string text;
    size_t wireLen = 0;
    size_t pos = off_;
    size_t end = 0;  // where reading resumes: after the first pointer, or after the root label
    bool jumped = false;
    int pointers = 0;
    while (true) {
      if (pos >= msg_.size()) return errord::Unexpected(errord::Error::New("dns: name overflows the message"));
      uint8_t len = msg_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= msg_.size()) {
          return errord::Unexpected(errord::Error::New("dns: name overflows the message"));
        }
        // The pointer is the low 14 bits of two bytes: C0 0C gives 12, the first byte after the
        // header.
        size_t target = (static_cast<size_t>(len & 0x3F) << 8) | msg_[pos + 1];
        // Strictly backwards: no pointer can lead back to itself, so every name ends.
        if (target >= pos || ++pointers > kMaxPointers) {
          return errord::Unexpected(errord::Error::New("dns: bad compression pointer"));
        }
        // Only the first pointer decides where the caller goes on; later ones lie inside text that
        // was already passed or belongs elsewhere.
        if (!jumped) end = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return errord::Unexpected(errord::Error::New("dns: bad label type"));
      if (len > kMaxLabel) return errord::Unexpected(errord::Error::New("dns: label too long"));
      wireLen += 1 + len;
      if (wireLen > kMaxNameWire) return errord::Unexpected(errord::Error::New("dns: name exceeds 255 bytes"));
      if (wire) wire->push_back(len);
      if (len == 0) {
        if (!jumped) end = pos + 1;
        break;
      }
      if (pos + 1 + len > msg_.size()) {
        return errord::Unexpected(errord::Error::New("dns: name overflows the message"));
      }
      for (size_t i = pos + 1; i < pos + 1 + len; ++i) {
        uint8_t c = msg_[i];
        if (wire) wire->push_back(c);
        if (c == '.' || c == '\\') {
          text += '\\';
          text += static_cast<char>(c);
        } else if (c < 0x21 || c > 0x7E) {
          // Three decimal digits, so a space (0x20) becomes \032.
          text += errord::Sprintf("\\%03d", static_cast<int>(c));
        } else {
          text += static_cast<char>(c);
        }
      }
      text += '.';
      pos += 1 + len;
    }
    // The root name has no labels, so it is written as a lone dot.
    if (text.empty()) text.push_back('.');
    off_ = end;
    return text;
  }

 private:
  std::span<const uint8_t> msg_;
  size_t off_ = 0;
};

errord::Error readHeaderAndQuestions(Reader& r, dnsMessage& m) {
  if (auto err = r.need(kHeaderSize, "header")) return err;
  m.header.id = r.u16();
  m.header.flags = r.u16();
  m.header.qdcount = r.u16();
  m.header.ancount = r.u16();
  m.header.nscount = r.u16();
  m.header.arcount = r.u16();
  // The count comes from the sender. A question takes at least 5 bytes (root label, type, class),
  // so a 12-byte message that claims 65535 questions reserves room for only 12 / 5 = 2.
  m.questions.reserve(std::min<size_t>(m.header.qdcount, r.size() / 5));
  // Compressed names expand: a 64 KiB datagram of pointers to one long name would otherwise
  // unfold into megabytes of echoed questions, which no DNS message could carry anyway.
  size_t expanded = kHeaderSize;
  for (uint16_t i = 0; i < m.header.qdcount; ++i) {
    dnsQuestion q;
    auto name = r.name(&q.wire);
    if (!name) return name.error();
    expanded += q.wire.size() + 4;
    if (expanded > kMaxMessage) {
      return errord::Error::New("dns: question section exceeds the largest DNS message");
    }
    q.name = std::move(*name);
    if (auto err = r.need(4, "question")) return err;
    q.type = r.u16();
    q.qclass = r.u16();
    m.questions.push_back(std::move(q));
  }
  return {};
}

// Reads one record and leaves the reader at the next. Only A and CNAME data is decoded; other data
// is stepped over by its length.
errord::Error readRecord(Reader& r, dnsSection section, dnsMessage& m) {
  dnsRecord rr;
  rr.section = section;
  auto name = r.name(nullptr);
  if (!name) return name.error();
  rr.name = std::move(*name);
  // Type 2, class 2, TTL 4 and data length 2 make the 10 fixed bytes.
  if (auto err = r.need(10, "resource record")) return err;
  rr.type = r.u16();
  rr.rclass = r.u16();
  rr.ttlOffset = r.offset();
  rr.ttl = r.u32();
  uint16_t rdlength = r.u16();
  if (auto err = r.need(rdlength, "record data")) return err;
  const size_t rdata = r.offset();
  if (rr.type == dnsTypeA) {
    if (rdlength != 4) return errord::Error::New("dns: A record data is not 4 bytes");
    for (auto& b : rr.a) b = r.u8();
  } else if (rr.type == dnsTypeCNAME) {
    auto target = r.name(nullptr);
    if (!target) return target.error();
    // The target name ends by its own labels or pointer, so it must stop exactly where the data
    // length says, or the next record would be read from the wrong place.
    if (r.offset() != rdata + rdlength) return errord::Error::New("dns: CNAME data length mismatch");
    rr.target = std::move(*target);
  } else {
    r.skip(rdlength);
  }
  m.records.push_back(std::move(rr));
  return {};
}

}  // namespace

errord::Result<dnsMessage> parseDNSHeaderAndQuestions(std::span<const uint8_t> msg) {
  Reader r(msg);
  dnsMessage m;
  if (auto err = readHeaderAndQuestions(r, m)) return errord::Unexpected(err);
  return m;
}

// Bytes after the last counted record are ignored.
errord::Result<dnsMessage> parseDNSMessage(std::span<const uint8_t> msg) {
  Reader r(msg);
  dnsMessage m;
  if (auto err = readHeaderAndQuestions(r, m)) return errord::Unexpected(err);
  const std::pair<dnsSection, uint16_t> sections[] = {{dnsSection::answer, m.header.ancount},
                                                      {dnsSection::authority, m.header.nscount},
                                                      {dnsSection::additional, m.header.arcount}};
  for (const auto& [section, count] : sections) {
    for (uint16_t i = 0; i < count; ++i) {
      if (auto err = readRecord(r, section, m)) return errord::Unexpected(err);
    }
  }
  return m;
}

// The question count is taken from the list, and the counts in `header` are not used. Names go out
// uncompressed from their wire form.
std::vector<uint8_t> packDNSHeaderAndQuestions(const dnsHeader& header,
                                               const std::vector<dnsQuestion>& questions) {
  std::vector<uint8_t> out;
  out.reserve(512);
  auto put16 = [&out](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  };
  put16(header.id);
  put16(header.flags);
  put16(static_cast<uint16_t>(questions.size()));
  put16(0);
  put16(0);
  put16(0);
  for (const dnsQuestion& q : questions) {
    out.insert(out.end(), q.wire.begin(), q.wire.end());
    put16(q.type);
    put16(q.qclass);
  }
  return out;
}

// Writes big-endian and does not check the range: offset + 4 must lie within `msg`, as it does for
// a ttlOffset parsed from the same bytes.
void patchDNSTTL(std::vector<uint8_t>& msg, size_t offset, uint32_t ttl) {
  msg[offset] = static_cast<uint8_t>(ttl >> 24);
  msg[offset + 1] = static_cast<uint8_t>(ttl >> 16);
  msg[offset + 2] = static_cast<uint8_t>(ttl >> 8);
  msg[offset + 3] = static_cast<uint8_t>(ttl);
}

}  // namespace corvalod::networkacl
