// The binding of a loaded object's tc programs and maps to the named fields of a handle struct,
// shared by the eBPF datapaths.
#pragma once

#include <bpf/libbpf.h>

#include <span>
#include <string>
#include <utility>

#include "pkg/errord/errord.h"

namespace corvalod::networkmanager::bpfhost {

template <typename Objects>
struct ProgramBinding {
  bpf_program* Objects::*field;
  const char* name;
};

template <typename Objects>
struct MapBinding {
  bpf_map* Objects::*field;
  const char* name;
};

// Before the object is loaded: finds each program (typed as a tc classifier, as libbpf does not
// know the "tc/<name>" sections) and each map of `object` by name into `out`, each map pinned as
// `pinDir`/<name> (not pinned when `pinDir` is empty). `what` names the object in the errors
// ("<what> object has no program <name>", "<what> object has no map <name>").
template <typename Objects>
errord::Error BindProgramsAndMaps(bpf_object* object, const char* what,
                                  std::span<const ProgramBinding<Objects>> programs,
                                  std::span<const MapBinding<Objects>> maps,
                                  const std::string& pinDir, Objects& out) {
  for (const auto& p : programs) {
    bpf_program* program = bpf_object__find_program_by_name(object, p.name);
    if (program == nullptr) return errord::Errorf("%s object has no program %s", what, p.name);
    if (int rc = bpf_program__set_type(program, BPF_PROG_TYPE_SCHED_CLS); rc != 0) {
      return errord::Errorf("set type of program %s: %w", p.name, errord::Error::FromErrno(-rc));
    }
    out.*p.field = program;
  }
  for (const auto& m : maps) {
    bpf_map* map = bpf_object__find_map_by_name(object, m.name);
    if (map == nullptr) return errord::Errorf("%s object has no map %s", what, m.name);
    const std::string pin = pinDir.empty() ? std::string() : pinDir + "/" + m.name;
    if (int rc = bpf_map__set_pin_path(map, pinDir.empty() ? nullptr : pin.c_str()); rc != 0) {
      return errord::Errorf("set pin path of map %s: %w", m.name, errord::Error::FromErrno(-rc));
    }
    out.*m.field = map;
  }
  return {};
}

// The move of a handle struct whose own object is closed already: `to` takes `from`'s object and
// every bound field, and `from` is left empty.
template <typename Objects>
void MoveBindings(std::span<const ProgramBinding<Objects>> programs,
                  std::span<const MapBinding<Objects>> maps, Objects& to, bpf_object*& toObject,
                  Objects& from, bpf_object*& fromObject) {
  for (const auto& p : programs) to.*p.field = std::exchange(from.*p.field, nullptr);
  for (const auto& m : maps) to.*m.field = std::exchange(from.*m.field, nullptr);
  toObject = std::exchange(fromObject, nullptr);
}

// Closes `object` and clears the fields bound to it. libbpf closes the programs' and maps'
// descriptors with the object and reports nothing.
template <typename Objects>
void CloseBindings(std::span<const ProgramBinding<Objects>> programs,
                   std::span<const MapBinding<Objects>> maps, Objects& objects,
                   bpf_object*& object) {
  bpf_object__close(object);
  object = nullptr;
  for (const auto& p : programs) objects.*p.field = nullptr;
  for (const auto& m : maps) objects.*m.field = nullptr;
}

}  // namespace corvalod::networkmanager::bpfhost
