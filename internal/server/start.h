// Start: the road from one start request to a running sandbox (start.cc, a member of
// sandboxService).
//
// Start checks and completes a copy of the request, reserves the sandbox identifier, prepares the
// filesystem and the pooled resources in parallel, assembles the environment, annotations, limits,
// access-control registration and sandbox files, launches (or restores) the sandbox, installs port
// forwarding, commits the filesystem state, stores the metadata and hands the registry a "create"
// event. Every step after the reservation is undone in a fixed order when a later one fails; the
// undo only logs its own failures and never changes the error returned.
//
// Failures reach the client in one of four forms: wrapped (the sentinel's code, "text: sentinel"),
// bare (the sentinel's code and its text alone; the specific text is only in the response record),
// mapped (ToGRPC of the cause) or unmapped (the cause as it is). The response record of a failure
// carries code -1 and the failure's text; gRPC never delivers it beside an error status, so it
// serves the logs and the tests.
#pragma once

#include <string>
#include <string_view>

#include "api/runtime/v1/api.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::server {

class sandboxService;  // service.h

// The only network stack a start request may name: the one runsc sandboxes always run with.
inline constexpr std::string_view kNetstack = "netstack";

// The extra_config document of a start request. An empty string and false mean "not set".
struct ExtraConfig {
  std::string networkStack;  // "networkStack"; runsc only
  bool enableKVM = false;    // "enableKVM"; runc only
};

// Reads an extra_config document the way Go's encoding/json reads it into a struct: the keys are
// matched exactly first and otherwise without regard to letter case, unknown keys are ignored, a
// repeated key takes its last value, and null (as the document or as a value) leaves the defaults.
// Anything else (not an object, a value of the wrong type, trailing data, malformed JSON) is
// refused with a description in Go's words, e.g.
// "json: cannot unmarshal array into Go value of type server.ExtraConfig".
[[nodiscard]] errord::Result<ExtraConfig> decodeExtraConfig(std::string_view text);

// What Start answers: the response record and, on failure, the error the client receives.
struct startOutcome {
  v1::StartResponse response;
  errord::Error err;
};

// Start without the shutdown's admission: the whole road for `request` (null is refused).
[[nodiscard]] startOutcome startSandbox(sandboxService& svc, const util::Context& ctx,
                                        const v1::StartRequest* request);

}  // namespace corvalod::server
