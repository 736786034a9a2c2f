/*
 * Receives protobuf metric exports over HTTP, decodes them and keeps the results for tests to
 * query. One handler checks the path, method and headers of each routed request, then passes the
 * body to DecodeExport, which walks the message tree from request down to data point with a single
 * Decoder. PointsOf, ResourceOf and UnitAndDescriptionOf then read a decoded export without
 * touching the receiver. The handler runs on server threads, so the kept exports, raw requests,
 * reject count and down flag share one mutex, and a condition variable wakes waiting tests when an
 * export is kept.
 */
#include "test/fakes/otlp/fake_receiver.h"

#include <httplib.h>

#include "test/fakes/protowire.h"

namespace corvalod::fakes {

namespace {

namespace pw = protowire;
using namespace otlp;

// The decoding of one export: unknown fields are collected, the first error ends it.
struct Decoder {
  std::vector<std::string> unknown;
  std::string error;

  // Returns false so that a caller can record the error and stop in one statement. The first
  // message wins, which keeps the cause nearest the bad bytes.
  bool fail(const std::string& what) {
    if (error.empty()) error = what;
    return false;
  }
  // Does not stop decoding. A varint field 9 in a data point, for instance, is noted as
  // "NumberDataPoint.9/0".
  void skip(const char* message, const pw::Field& f) {
    unknown.push_back(std::string(message) + "." + std::to_string(f.number) + "/" +
                      std::to_string(int(f.type)));
  }
  // Copies the payload, because f.bytes is only a view into the request body and the decoded
  // structs outlive it.
  bool str(const char* message, const pw::Field& f, std::string* out) {
    if (!pw::ValidUTF8(f.bytes)) return fail(std::string(message) + ": string field is not UTF-8");
    *out = std::string(f.bytes);
    return true;
  }

  // Runs `field` for each field of `data`; false when the bytes or a field do not decode.
  template <typename F>
  bool each(const char* message, std::string_view data, F field) {
    // Nested messages are read by calling each again on f.bytes, so every level walks a slice of
    // the same body.
    pw::Reader r(data);
    pw::Field f;
    while (r.Next(&f)) {
      // The callback has already recorded its error through str or a nested each, so none is added
      // here.
      if (!field(f)) return false;
    }
    // Next also gives false on malformed input, so without this check a truncated message would
    // pass as a shorter one.
    if (r.Failed()) return fail(std::string("malformed ") + message);
    return true;
  }

  // A known number with the wrong wire type breaks out of the switch and lands in skip, so it is
  // reported as unknown instead of being misread. Empty data leaves kind at kNone.
  bool anyValue(std::string_view data, AnyValue* v) {
    return each("AnyValue", data, [&](const pw::Field& f) {
      switch (f.number) {
        case 1:
          if (f.type != pw::kLen) break;
          v->kind = AnyValue::kString;
          return str("AnyValue", f, &v->string_value);
        case 2:
          if (f.type != pw::kVarint) break;
          v->kind = AnyValue::kBool;
          v->bool_value = f.value != 0;
          return true;
        case 3:
          if (f.type != pw::kVarint) break;
          v->kind = AnyValue::kInt;
          // Negative numbers travel as 64-bit two's complement: -1 arrives as 2^64-1 and the cast
          // turns it back.
          v->int_value = int64_t(f.value);
          return true;
        case 4:
          if (f.type != pw::kFixed64) break;
          v->kind = AnyValue::kDouble;
          v->double_value = pw::AsDouble(f.value);
          return true;
        case 7:
          if (f.type != pw::kLen) break;
          v->kind = AnyValue::kBytes;
          // Bytes may hold anything, so unlike case 1 there is no UTF-8 check.
          v->string_value = std::string(f.bytes);
          return true;
        // Only the kind is kept. The payload is not walked, so nothing inside it reaches
        // `unknown`.
        case 5: case 6: case 8:
          v->kind = AnyValue::kOther;
          return true;
      }
      skip("AnyValue", f);
      return true;
    });
  }

  // Fills a local and appends it only after the whole message has decoded; the message decoders
  // below follow the same pattern, so a failed element never appears in its parent's list.
  bool keyValue(std::string_view data, std::vector<KeyValue>* out) {
    KeyValue kv;
    if (!each("KeyValue", data, [&](const pw::Field& f) {
          if (f.number == 1 && f.type == pw::kLen) return str("KeyValue", f, &kv.key);
          if (f.number == 2 && f.type == pw::kLen) return anyValue(f.bytes, &kv.value);
          skip("KeyValue", f);
          return true;
        })) {
      return false;
    }
    out->push_back(std::move(kv));
    return true;
  }

  bool dataPoint(std::string_view data, std::vector<NumberDataPoint>* out) {
    NumberDataPoint p;
    if (!each("NumberDataPoint", data, [&](const pw::Field& f) {
          switch (f.number) {
            case 7: if (f.type == pw::kLen) return keyValue(f.bytes, &p.attributes); break;
            case 2: if (f.type == pw::kFixed64) { p.start_time_unix_nano = f.value; return true; } break;
            case 3: if (f.type == pw::kFixed64) { p.time_unix_nano = f.value; return true; } break;
            case 4:
              if (f.type == pw::kFixed64) {
                // The fixed64 holds the raw IEEE 754 bits: 0x3FF0000000000000 becomes 1.0.
                p.as_double = pw::AsDouble(f.value);
                p.as_int.reset();  // a oneof keeps the last member
                return true;
              }
              break;
            case 6:
              if (f.type == pw::kFixed64) {
                // Signed fixed64 has no zigzag step, so all 64 bits set simply means -1.
                p.as_int = int64_t(f.value);
                p.as_double.reset();
                return true;
              }
              break;
            case 8: if (f.type == pw::kVarint) { p.flags = uint32_t(f.value); return true; } break;
          }
          skip("NumberDataPoint", f);
          return true;
        })) {
      return false;
    }
    out->push_back(std::move(p));
    return true;
  }

  bool metric(std::string_view data, std::vector<Metric>* out) {
    Metric m;
    if (!each("Metric", data, [&](const pw::Field& f) {
          if (f.type == pw::kLen) {
            switch (f.number) {
              case 1: return str("Metric", f, &m.name);
              case 2: return str("Metric", f, &m.description);
              case 3: return str("Metric", f, &m.unit);
              case 5:
                // Set before the points are read, so a gauge without points still counts as
                // present. A second Gauge field would append its points to the same list, as
                // protobuf merging does.
                m.has_gauge = true;
                return each("Gauge", f.bytes, [&](const pw::Field& g) {
                  if (g.number == 1 && g.type == pw::kLen) return dataPoint(g.bytes, &m.gauge);
                  skip("Gauge", g);
                  return true;
                });
              case 7: case 9: case 10: case 11:
                m.other_data = true;
                return true;
            }
          }
          skip("Metric", f);
          return true;
        })) {
      return false;
    }
    out->push_back(std::move(m));
    return true;
  }

  bool scopeMetrics(std::string_view data, std::vector<ScopeMetrics>* out) {
    ScopeMetrics sm;
    if (!each("ScopeMetrics", data, [&](const pw::Field& f) {
          if (f.number == 1 && f.type == pw::kLen) {
            // The scope is a single submessage, so it is decoded straight into sm.scope. If it
            // occurs twice, later strings replace earlier ones and attributes accumulate.
            return each("InstrumentationScope", f.bytes, [&](const pw::Field& s) {
              if (s.number == 1 && s.type == pw::kLen) return str("InstrumentationScope", s, &sm.scope.name);
              if (s.number == 2 && s.type == pw::kLen) return str("InstrumentationScope", s, &sm.scope.version);
              if (s.number == 3 && s.type == pw::kLen) return keyValue(s.bytes, &sm.scope.attributes);
              if (s.number == 4 && s.type == pw::kVarint) {
                sm.scope.dropped_attributes_count = uint32_t(s.value);
                return true;
              }
              skip("InstrumentationScope", s);
              return true;
            });
          }
          if (f.number == 2 && f.type == pw::kLen) return metric(f.bytes, &sm.metrics);
          if (f.number == 3 && f.type == pw::kLen) return str("ScopeMetrics", f, &sm.schema_url);
          skip("ScopeMetrics", f);
          return true;
        })) {
      return false;
    }
    out->push_back(std::move(sm));
    return true;
  }

  bool resourceMetrics(std::string_view data, std::vector<ResourceMetrics>* out) {
    ResourceMetrics rm;
    if (!each("ResourceMetrics", data, [&](const pw::Field& f) {
          if (f.number == 1 && f.type == pw::kLen) {
            return each("Resource", f.bytes, [&](const pw::Field& r) {
              if (r.number == 1 && r.type == pw::kLen) return keyValue(r.bytes, &rm.resource.attributes);
              if (r.number == 2 && r.type == pw::kVarint) {
                rm.resource.dropped_attributes_count = uint32_t(r.value);
                return true;
              }
              skip("Resource", r);
              return true;
            });
          }
          if (f.number == 2 && f.type == pw::kLen) return scopeMetrics(f.bytes, &rm.scope_metrics);
          if (f.number == 3 && f.type == pw::kLen) return str("ResourceMetrics", f, &rm.schema_url);
          skip("ResourceMetrics", f);
          return true;
        })) {
      return false;
    }
    out->push_back(std::move(rm));
    return true;
  }
};

// Gives the first match in wire order across all resources and scopes. The pointer refers into
// `req` and is valid only while that request lives unchanged.
const Metric* find(const ExportRequest& req, const std::string& name) {
  for (const auto& rm : req.resource_metrics) {
    for (const auto& sm : rm.scope_metrics) {
      for (const auto& m : sm.metrics) {
        if (m.name == name) return &m;
      }
    }
  }
  return nullptr;
}

// A google.rpc.Status: code (1) and message (2).
std::string rpcStatus(int code, const std::string& message) {
  // Code 3 with message "x" is written as the bytes 08 03 12 01 78.
  std::string out;
  pw::PutVarintField(&out, 1, uint64_t(code));
  pw::PutBytesField(&out, 2, message);
  return out;
}

}  // namespace

// An empty body is a valid message and gives a request with no resources. Strings are copied out,
// so `body` need not outlive the call. `error` is written only on failure.
std::optional<ExportRequest> DecodeExport(std::string_view body, std::string* error) {
  Decoder d;
  ExportRequest req;
  const bool ok = d.each("ExportMetricsServiceRequest", body, [&](const pw::Field& f) {
    if (f.number == 1 && f.type == pw::kLen) return d.resourceMetrics(f.bytes, &req.resource_metrics);
    d.skip("ExportMetricsServiceRequest", f);
    return true;
  });
  if (!ok) {
    if (error != nullptr) *error = d.error;
    return std::nullopt;
  }
  req.unknown = std::move(d.unknown);
  return req;
}

std::vector<MetricPoint> PointsOf(const ExportRequest& req, const std::string& name) {
  std::vector<MetricPoint> out;
  const auto* m = find(req, name);
  if (m == nullptr || !m->has_gauge) return out;
  for (const auto& dp : m->gauge) {
    MetricPoint p;
    // A repeated key keeps its last value. Numbers and booleans are not converted to text.
    for (const auto& kv : dp.attributes) p.attributes[kv.key] = kv.value.string_value;
    p.isDouble = dp.as_double.has_value();
    // An integer point 7 gives asInt 7 and value 7.0; a double 2.5 gives asInt 0 and value 2.5.
    // With neither set, both are 0. Above 2^53 the converted value may be rounded, while asInt
    // stays exact.
    p.asInt = dp.as_int.value_or(0);
    p.value = p.isDouble ? *dp.as_double : static_cast<double>(p.asInt);
    out.push_back(std::move(p));
  }
  return out;
}

std::map<std::string, std::string> ResourceOf(const ExportRequest& req) {
  std::map<std::string, std::string> out;
  if (req.resource_metrics.empty()) return out;
  for (const auto& kv : req.resource_metrics[0].resource.attributes) out[kv.key] = kv.value.string_value;
  return out;
}

std::pair<std::string, std::string> UnitAndDescriptionOf(const ExportRequest& req,
                                                         const std::string& name) {
  // Unlike PointsOf, this does not require gauge data. The unit comes first in the pair.
  const auto* m = find(req, name);
  if (m == nullptr) return {};
  return {m->unit, m->description};
}

// The header only forward-declares httplib::Server, so the constructor and destructor are defined
// here, where unique_ptr can see the complete type.
FakeOTLPReceiver::FakeOTLPReceiver() : server_(std::make_unique<httplib::Server>()) {}

// Destroying a thread that is still joinable would terminate the process, so the server is stopped
// and joined first.
FakeOTLPReceiver::~FakeOTLPReceiver() { Stop(); }

// The caller must hold mu_, which is not recursive. A 503 is stored but not counted as rejected.
void FakeOTLPReceiver::record(ReceivedRequest r) {
  if (r.status >= 400 && r.status < 500) ++rejected_;
  requests_.push_back(std::move(r));
}

bool FakeOTLPReceiver::Start(const std::string& host, int port) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, so requests are handled one at a time and SetDown takes effect
    // between them.
    std::lock_guard lock(mu_);
    ReceivedRequest r{req.method, req.path, req.get_header_value("Content-Type"),
                      req.get_header_value("Content-Encoding"), req.body, 0};
    // Moves r away, so each path through the handler calls it at most once and then returns.
    auto answer = [&](int status, const std::string& message) {
      res.status = status;
      // In google.rpc codes 14 is UNAVAILABLE and 3 is INVALID_ARGUMENT.
      if (!message.empty()) res.set_content(rpcStatus(status == 503 ? 14 : 3, message), "application/x-protobuf");
      r.status = status;
      record(std::move(r));
    };
    if (req.path != "/v1/metrics") return answer(404, "");
    if (req.method != "POST") return answer(405, "");
    if (r.content_type != "application/x-protobuf") return answer(415, "unsupported content type");
    // cpp-httplib has already inflated a gzip body.
    if (!r.content_encoding.empty() && r.content_encoding != "identity" && r.content_encoding != "gzip") {
      return answer(415, "unsupported content encoding");
    }
    // Tested after the header checks, so a request with a wrong content type gets its 415 even
    // while the receiver is down.
    if (down_) return answer(503, "receiver is down");
    std::string error;
    auto parsed = DecodeExport(req.body, &error);
    if (!parsed) return answer(400, error);
    exports_.push_back(std::move(*parsed));
    // The lock is still held here, so a woken waiter goes on only after the request has been
    // recorded too.
    cv_.notify_all();
    res.status = 200;
    // An ExportMetricsServiceResponse without partial_success has no bytes.
    res.set_content("", "application/x-protobuf");
    r.status = 200;
    record(std::move(r));
  };
  // The pattern matches any path, and PUT and GET are routed as well, so a wrong path or method
  // reaches the handler and is recorded.
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Get(".*", handle);
  // Binding happens before the thread starts, so a port already in use is reported by Start itself
  // and Port() is known once it returns.
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for about 5 seconds at most (500 times 10 ms), so that a test does not connect before
  // the server runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server_->is_running();
}

void FakeOTLPReceiver::Stop() {
  // Makes repeated calls, or a call without a successful bind, do nothing. mu_ must not be held
  // here, since join waits for handlers that need it.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void FakeOTLPReceiver::SetDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

std::vector<ExportRequest> FakeOTLPReceiver::Exports() const {
  std::lock_guard lock(mu_);
  // Returns a copy, because the handler may grow the vector as soon as the lock is released.
  return exports_;
}

bool FakeOTLPReceiver::WaitForExports(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts all exports kept since construction, not since this call: after two exports, pass 3 to
  // wait for the next one. The predicate is tested first, so an already reached count returns at
  // once.
  return cv_.wait_for(lock, limit, [&] { return exports_.size() >= n; });
}

int FakeOTLPReceiver::Rejected() const {
  std::lock_guard lock(mu_);
  return rejected_;
}

std::vector<ReceivedRequest> FakeOTLPReceiver::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace corvalod::fakes
