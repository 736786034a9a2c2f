// Lenient reading of a sandbox's "config.json" for the registry's record.
//
// The registry keeps whatever it can read of a specification: one member of the wrong type must
// not hide the resource annotations or the cgroup path that the rest of the document carries.
#pragma once

#include <string_view>

#include "pkg/errord/errord.h"
#include "pkg/runtime/oci_spec.h"

namespace corvalod::sandbox {

struct LenientSpec {
  runtime::Spec spec;   // what decoded; empty when the text is not a JSON object
  errord::Error error;  // the first decoding error, if any
};

// Decodes the document member by member (and the members of "linux" and "annotations" one by one
// when their record as a whole does not decode); members that fail stay empty.
LenientSpec DecodeSpecLenient(std::string_view data);

}  // namespace corvalod::sandbox
