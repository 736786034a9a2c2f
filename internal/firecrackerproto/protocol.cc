/*
 * Turns requests into bytes and answers into results on a connection to the guest agent. DialAgent
 * has to succeed first, because its text handshake shares the stream with the binary frames that
 * follow. Outgoing data runs through WriteMessagePayload; incoming data runs through ReadMessage
 * and readResponseRecord to ReadResponse or ReadWaitResponse, which reduce it to an error or an
 * exit code. After a failure in the middle of a frame the stream position is lost, so the
 * connection cannot be used for another one.
 */
#include "internal/firecrackerproto/protocol.h"

#include <openssl/sha.h>

#include <algorithm>

#include "internal/util/path.h"

namespace corvalod::firecrackerproto {
namespace {

using errord::Error;
using errord::Errorf;

// Shifting values instead of copying memory gives big-endian bytes on any host: version 2 becomes
// 00 02.
void putU16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v & 0xFF);
}
void putU32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char((v >> 16) & 0xFF);
  p[2] = char((v >> 8) & 0xFF);
  p[3] = char(v & 0xFF);
}
uint16_t getU16(const unsigned char* p) { return uint16_t((p[0] << 8) | p[1]); }
// The bytes are widened to unsigned before shifting; 0x80 shifted by 24 as an int would reach the
// sign bit.
uint32_t getU32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Reads a frame that must be a Response and decodes it.
errord::Result<Response> readResponseRecord(util::Reader& r) {
  auto msg = ReadMessage(r);
  if (!msg) return msg.error();
  // Tested before decoding, so the payload of another message type is never parsed as a Response.
  if (msg->type != MessageResponse) {
    return Errorf("unexpected Firecracker agent response type %d", msg->type);
  }
  Response resp;
  if (auto err = Decode(msg->payload, resp)) return err;
  return resp;
}

}  // namespace

std::string MessageTypeName(MessageType type) {
  switch (type) {
    case MessageHealth: return "Health";
    case MessageConfigure: return "Configure";
    case MessageShutdown: return "Shutdown";
    case MessageExec: return "Exec";
    case MessageExecTTY: return "ExecTTY";
    case MessageWait: return "Wait";
    case MessageSetNetwork: return "SetNetwork";
    case MessageFlush: return "Flush";
    case MessageShrink: return "Shrink";
    case MessageCheckpoint: return "Checkpoint";
    case MessageResponse: return "Response";
    default: return std::to_string(type);
  }
}

errord::Result<util::UnixConn> DialAgent(const std::string& socket_path,
                                         std::chrono::nanoseconds timeout,
                                         const util::Context& ctx) {
  std::optional<util::Clock::time_point> deadline;
  // Fixed once as a point in time, so a slow connect leaves less for the handshake. With a zero or
  // negative timeout only ctx can end the wait.
  if (timeout > std::chrono::nanoseconds::zero()) deadline = util::Clock::now() + timeout;
  auto conn = util::UnixConn::Dial(ctx, socket_path, deadline);
  if (!conn) return Errorf("dial Firecracker vsock %s: %w", socket_path, conn.error());
  conn->SetContext(ctx);
  conn->SetDeadline(deadline);
  if (auto err = conn->WriteAll("CONNECT " + std::to_string(AgentPort) + "\n")) {
    return Errorf("write Firecracker vsock handshake: %w", err);
  }
  // One byte at a time, so that nothing after the reply line (the agent's first frame) is taken
  // from the connection.
  std::string line;
  bool newline = false;
  // Limits what a peer that sends no newline can make this read. The newline has to come within 64
  // bytes, so a reply may have at most 63 characters before it.
  while (line.size() < 64) {
    char c = 0;
    auto n = conn->Read(&c, 1);
    if (!n) return Errorf("read Firecracker vsock handshake: %w", n.error());
    if (*n == 0) return Errorf("read Firecracker vsock handshake: %w", Error(util::ErrEOF));
    if (c == '\n') {
      newline = true;
      break;
    }
    line += c;
  }
  if (!newline || !line.starts_with("OK ")) {
    return Errorf("Firecracker vsock handshake failed: %q", line);
  }
  // Otherwise the handshake's deadline would later cut off a Wait, which lasts as long as the
  // workload.
  conn->SetDeadline(std::nullopt);
  return conn;
}

Error writeAll(util::Writer& w, std::string_view data) { return util::WriteAll(w, data); }

Error WriteMessagePayload(util::Writer& w, MessageType type, std::string_view payload) {
  // Refusing before the first byte leaves the stream intact, and it makes the cast to 32 bits
  // below lossless.
  if (payload.size() > maxMessageSize) {
    return Errorf("Firecracker message is too large: %d", payload.size());
  }
  char header[HeaderSize];
  std::copy(Magic.begin(), Magic.end(), header);
  putU16(header + 4, Version);
  putU16(header + 6, type);
  putU32(header + 8, static_cast<uint32_t>(payload.size()));
  if (auto err = writeAll(w, std::string_view(header, HeaderSize))) return err;
  return writeAll(w, payload);
}

Error WriteMessage(util::Writer& w, MessageType type) { return WriteMessagePayload(w, type, {}); }

errord::Result<Message> ReadMessage(util::Reader& r) {
  unsigned char header[HeaderSize];
  if (auto err = util::ReadFull(r, header, HeaderSize)) return err;
  // The magic is checked before the version and the version before the length, so a foreign stream
  // is reported as such and not as an odd version or size.
  if (std::string_view(reinterpret_cast<const char*>(header), 4) != Magic) {
    return Error::New("invalid Firecracker protocol magic");
  }
  const uint16_t version = getU16(header + 4);
  if (version != Version) {
    return Errorf("unsupported Firecracker protocol version %d (want %d)", version, Version);
  }
  const uint32_t length = getU32(header + 8);
  if (length > maxMessageSize) return Errorf("Firecracker message is too large: %d", length);
  Message msg;
  msg.type = getU16(header + 6);
  // The payload grows as it arrives, so that a length the peer claims is not taken from memory
  // before the bytes come.
  constexpr size_t kPiece = 64 << 10;
  while (msg.payload.size() < length) {
    const size_t have = msg.payload.size();
    // A length of 150000 arrives in pieces of 65536, 65536 and 18928 bytes.
    const size_t piece = std::min<size_t>(kPiece, length - have);
    msg.payload.resize(have + piece);
    if (auto err = util::ReadFull(r, msg.payload.data() + have, piece)) {
      // A stream that ends inside a frame ends it unexpectedly even before the first payload byte.
      if (errord::Is(err, util::ErrEOF)) return Error(util::ErrUnexpectedEOF);
      return err;
    }
  }
  return msg;
}

Error ReadResponse(util::Reader& r) {
  auto resp = readResponseRecord(r);
  if (!resp) return resp.error();
  if (resp->ok) return {};
  if (resp->error.empty()) return Error::New("guest agent rejected the request");
  return Error::New(resp->error);
}

errord::Result<int64_t> ReadWaitResponse(util::Reader& r) {
  auto resp = readResponseRecord(r);
  if (!resp) return resp.error();
  // Comes before the exit code check, so a refusal is reported with the agent's text and not as a
  // missing code.
  if (!resp->ok) return Error::New(resp->error);
  if (!resp->exit_code) return Error::New("Firecracker wait response has no exit code");
  return *resp->exit_code;
}

// Hashing gives a name of fixed length without separators whatever the ID contains, which also
// helps to keep the socket paths below it within the system's length limit.
std::string HostRuntimeDirectory(std::string_view root, std::string_view sandbox_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(sandbox_id.data()), sandbox_id.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 12; i++) {
    // High half first: the byte F1 becomes "f1".
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return util::Join(root, name);
}

}  // namespace corvalod::firecrackerproto
