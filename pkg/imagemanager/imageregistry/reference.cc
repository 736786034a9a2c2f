/*
 * Turns the text of an image reference into registry, repository and tag or digest, and back into
 * its full form. ParseReference works from the right: it cuts off the digest, then the tag, and
 * only then splits registry from repository, because each cut removes colons that would mislead
 * the next. Every piece goes through its validator before the reference is returned, and the first
 * bad one ends the parse with an error quoting the whole input.
 */
#include "pkg/imagemanager/imageregistry/reference.h"

#include <vector>

#include "internal/util/strings.h"

namespace corvalod::imageregistry {
namespace {

using errord::Errorf;

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// One path component: alphanumerics separated by ".", "_", "__" or runs of "-".
bool ValidComponent(std::string_view c) {
  if (c.empty() || !IsLowerAlnum(c.front()) || !IsLowerAlnum(c.back())) return false;
  for (size_t i = 0; i < c.size();) {
    if (IsLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    // Takes the whole run of separators at once, since "__" is allowed but "___" or "._" is not.
    // The check at the top guarantees that a run has an alphanumeric on both sides.
    size_t j = i;
    while (j < c.size() && !IsLowerAlnum(c[j])) ++j;
    std::string_view sep = c.substr(i, j - i);
    const bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
    i = j;
  }
  return true;
}

// A tag has 1 to 128 characters; "." and "-" are allowed, but not as the first.
bool ValidTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!word(t.front())) return false;
  for (char c : t) {
    if (!word(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidRegistry(std::string_view r) {
  if (r.empty()) return false;
  std::string_view host = r;
  std::string_view port;
  // An IPv6 address stands in brackets, so its own colons are not taken for the start of a port. A
  // closing bracket at index 1 means "[]", which is refused.
  if (r.front() == '[') {
    const size_t close = r.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : r.substr(1, close - 1)) {
      if (!IsHex(c) && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
    }
    std::string_view rest = r.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (const size_t colon = r.find(':'); colon != std::string_view::npos) {
      host = r.substr(0, colon);
      port = r.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '-' || host.front() == '.') return false;
    for (char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
  }
  // An empty port here means none was given, as a colon with nothing after it was refused above.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool ValidDigest(std::string_view d) {
  if (!d.starts_with("sha256:") || d.size() != 7 + 64) return false;
  for (char c : d.substr(7)) {
    if (!IsHex(c)) return false;
  }
  return true;
}

std::string Reference::String() const {
  std::string out = registry + "/" + repository;
  // The digest names exact content, so it takes precedence and the tag is left out.
  if (!digest.empty()) return out + "@" + digest;
  return out + ":" + tag;
}

errord::Result<Reference> ParseReference(std::string_view text, bool plainHTTP) {
  auto bad = [&](std::string_view why) {
    return errord::Unexpected(Errorf("could not parse reference %q: %s", text, why));
  };
  Reference ref;
  ref.plainHTTP = plainHTTP;
  std::string_view rest = text;
  // The digest goes first, because the ":" in "sha256:" would otherwise be taken for the start of
  // a tag.
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!ValidDigest(ref.digest)) return bad("invalid digest");
  }
  // A tag follows the last ":" that comes after the last "/".
  const size_t slash = rest.rfind('/');
  const size_t colon = rest.rfind(':');
  // In "localhost:5000/app" the last colon comes before the slash, so it belongs to the port and
  // no tag is cut.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!ValidTag(ref.tag)) return bad("invalid tag");
  }
  if (ref.tag.empty() && ref.digest.empty()) ref.tag = "latest";

  std::string_view repo = rest;
  ref.registry = kDefaultRegistry;
  if (const size_t first = rest.find('/'); first != std::string_view::npos) {
    std::string_view head = rest.substr(0, first);
    // The first part is a registry only if it has a "." or ":" or is "localhost". In "team/app" it
    // is not, so the whole text stays the repository on the default registry.
    if (head.find_first_of(".:") != std::string_view::npos || head == "localhost") {
      if (!ValidRegistry(head)) return bad("invalid registry");
      // The public registry's short name is the same registry as its index host.
      ref.registry = head == kDefaultRegistryShortName ? kDefaultRegistry : std::string(head);
      repo = rest.substr(first + 1);
    }
  }
  if (repo.empty() || repo.size() > 255) return bad("invalid repository");
  for (std::string_view c : util::Split(repo, '/')) {
    if (!ValidComponent(c)) return bad("invalid repository");
  }
  ref.repository = std::string(repo);
  // On the default registry a one-part name gets the "library/" prefix, so "busybox" becomes
  // "library/busybox" while "team/app" is kept.
  if (ref.registry == kDefaultRegistry && ref.repository.find('/') == std::string::npos) {
    ref.repository = "library/" + ref.repository;
  }
  return ref;
}

}  // namespace corvalod::imageregistry
