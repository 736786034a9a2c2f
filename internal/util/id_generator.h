// Generators of unique identifiers: sandbox identifiers ("sbox-" + a UUID) and fixed-length random
// names (cgroups). A generator remembers every identifier in use until it is released, so two
// callers never receive the same one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// Attempts Next makes before it gives up on an exhausted identifier space.
inline constexpr int maxIDGenerationAttempts = 1000;

// Rewrites a candidate identifier (for example, puts a prefix in front).
using IDModifier = std::function<std::string(const std::string&)>;

// Produces a new candidate identifier, or fails.
using IDGenerateFunc = std::function<errord::Result<std::string>()>;

// Every operation is safe from any number of threads.
class UniqueIDGenerator {
 public:
  virtual ~UniqueIDGenerator() = default;

  // How many identifiers are in use (reserved and generated alike).
  virtual int Len() const = 0;
  // A new identifier, already marked as in use.
  [[nodiscard]] virtual errord::Result<std::string> Next() = 0;
  // Marks `id` as free; an identifier that is not in use is ignored.
  virtual void Release(const std::string& id) = 0;
  // Marks `id` as in use: true when it was free, false (nothing changes) when it was taken.
  virtual bool Reserve(const std::string& id) = 0;
};

// The modifier that puts `prefix` in front of its input.
IDModifier PrefixID(std::string prefix);

// Candidates are `prefix` + "-" + a random version-4 UUID in lower case; `existing` is in use from
// the start.
std::unique_ptr<UniqueIDGenerator> NewUUIDGenerator(const std::string& prefix,
                                                    const std::vector<std::string>& existing);

// Candidates are randomID(length) passed through `modifiers` in order.
std::unique_ptr<UniqueIDGenerator> NewFixedLengthIDGenerator(
    int length, const std::vector<std::string>& existing, std::vector<IDModifier> modifiers = {});
template <typename... M>
std::unique_ptr<UniqueIDGenerator> NewFixedLengthIDGenerator(
    int length, const std::vector<std::string>& existing, IDModifier first, M... rest) {
  return NewFixedLengthIDGenerator(length, existing,
                                   std::vector<IDModifier>{std::move(first), IDModifier(rest)...});
}

// A generator over any candidate source; the two above are built on it.
std::unique_ptr<UniqueIDGenerator> NewUniqueIDGenerator(IDGenerateFunc generate,
                                                        const std::vector<std::string>& existing,
                                                        std::vector<IDModifier> modifiers = {});

// `length` characters drawn from "a-zA-Z1234567890" with the system's secure random source. Each
// byte picks index (byte mod 62), so the first eight letters come up slightly more often; the
// names only need to be unlikely to collide, not uniform.
[[nodiscard]] errord::Result<std::string> randomID(int length);

}  // namespace corvalod::util
