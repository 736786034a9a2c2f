/*
 * Sends one protobuf request per call over a connected Unix socket and turns the answer, or the
 * way the connection failed, into an errord error. Call holds mu_ from the first check to the last
 * byte read, so the stream counter, the closed flag and the socket belong to one thread at a time.
 * A failure before the first write leaves the connection usable, and so does an error status from
 * the server. A failure while writing or reading frames goes through fail, which closes the client
 * for good.
 */
#include "pkg/runtime/kata/ttrpc.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "pkg/runtime/kata/ttrpc.pb.h"

namespace corvalod::runtime::kata {

namespace {

// Shifts make the byte order independent of the host: 258 is appended as 00 00 01 02.
void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Each byte is widened before the shift; as a plain int, 0x80 or more would be shifted into the
// sign bit.
uint32_t getU32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// The order of the names is the numbering: 5 gives "NotFound", while 17 is past the end and gives
// "Code(17)".
std::string ttrpcCodeName(int code) {
  static const char* const names[] = {
      "OK",       "Canceled",         "Unknown",           "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",    "PermissionDenied",  "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",       "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",     "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(names))) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

ttrpcClient::ttrpcClient(util::UnixConn conn) : conn_(std::move(conn)) {}

ttrpcClient::~ttrpcClient() { Close(); }

// Waits for mu_, so it does not interrupt a Call in progress; the context or deadline of that call
// has to end it.
void ttrpcClient::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (conn_.Valid()) ::shutdown(conn_.Fd(), SHUT_RDWR);
  conn_.Close();
}

// Runs with mu_ already held, so it repeats the steps of Close: calling Close would lock a
// non-recursive mutex twice.
errord::Error ttrpcClient::fail(errord::Error err) {
  closed_ = true;
  if (conn_.Valid()) ::shutdown(conn_.Fd(), SHUT_RDWR);
  conn_.Close();
  return err;
}

errord::Error ttrpcClient::Call(const util::Context& ctx, std::string_view service,
                                std::string_view method, const google::protobuf::MessageLite& req,
                                google::protobuf::MessageLite* resp) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrTTRPCClosed;
  if (auto err = ctx.Err()) return err;

  ttrpc::Request envelope;
  envelope.set_service(std::string(service));
  envelope.set_method(std::string(method));
  if (!req.SerializeToString(envelope.mutable_payload())) {
    return errord::Errorf("ttrpc: encode %s request", method);
  }
  const auto deadline = ctx.Deadline();
  if (deadline) {
    const auto left = *deadline - util::Clock::now();
    if (left <= util::Clock::duration::zero()) return errord::ErrDeadlineExceeded;
    // The server gets the time left, not a point in time, so the two clocks need not agree.
    envelope.set_timeout_nano(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  }
  std::string payload;
  if (!envelope.SerializeToString(&payload)) return errord::Errorf("ttrpc: encode request");
  if (payload.size() > ttrpcMaxMessageSize) {
    return errord::Errorf("message length %d exceed maximum message size of %d", payload.size(),
                          ttrpcMaxMessageSize);
  }

  // Taken after the checks above, so a request that is never sent uses up no ID.
  const uint32_t stream = nextStream_;
  nextStream_ += 2;
  std::string frame;
  frame.reserve(ttrpcHeaderSize + payload.size());
  putU32(frame, static_cast<uint32_t>(payload.size()));
  putU32(frame, stream);
  frame.push_back(static_cast<char>(ttrpcMessageTypeRequest));
  frame.push_back(0);
  frame += payload;

  conn_.SetContext(ctx);
  conn_.SetDeadline(deadline);
  // A call that ends on the connection leaves it in an unknown place in the stream.
  auto broken = [&](const errord::Error& err) {
    if (auto cerr = ctx.Err()) return fail(cerr);
    if (errord::Is(err, util::ErrEOF) || errord::Is(err, util::ErrUnexpectedEOF)) {
      return fail(ErrTTRPCClosed);
    }
    return fail(err);
  };
  if (auto err = conn_.WriteAll(frame)) return broken(err);

  ttrpc::Response response;
  for (;;) {
    unsigned char header[ttrpcHeaderSize];
    if (auto err = conn_.ReadFull(header, sizeof(header))) return broken(err);
    const uint32_t length = getU32(header);
    const uint32_t id = getU32(header + 4);
    const uint8_t type = header[8];
    // Checked before the body is allocated, since the peer could announce almost 4 GiB.
    if (length > ttrpcMaxMessageSize) {
      return fail(errord::Errorf("message length %d exceed maximum message size of %d", length,
                                 ttrpcMaxMessageSize));
    }
    std::string body(length, '\0');
    if (length > 0) {
      if (auto err = conn_.ReadFull(body.data(), length)) return broken(err);
    }
    // The body has been read by now, so the next read starts at a header.
    if (id != stream || type != ttrpcMessageTypeResponse) continue;  // not ours
    if (!response.ParseFromString(body)) {
      return fail(errord::Errorf("ttrpc: decode response of %s", method));
    }
    break;
  }
  conn_.SetContext(util::Background());
  conn_.SetDeadline(std::nullopt);

  if (response.has_status() && response.status().code() != 0) {
    const int code = response.status().code();
    return errord::Error::Wrap(
        errord::Errorf("rpc error: code = %s desc = %s", ttrpcCodeName(code),
                       response.status().message())
            .Message(),
        {errord::Error::FromStatusParts({.code = code, .message = response.status().message()})});
  }
  // A null resp discards the payload. The frame was read whole, so a payload that does not decode
  // leaves the connection open.
  if (resp && !resp->ParseFromString(response.payload())) {
    return errord::Errorf("ttrpc: decode %s response", method);
  }
  return {};
}

}  // namespace corvalod::runtime::kata
