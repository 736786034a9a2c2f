/*
 * Hands out string IDs that are unique within one generator, which remembers every ID in use in a
 * mutex-guarded set. Next draws a candidate from the generate function, passes it through the
 * modifiers and keeps it only if the set did not hold it yet. Reserve and Release add and drop IDs
 * in the same set. The factories differ only in their source of candidates: the caller's function,
 * a prefixed random UUID, or random characters of a fixed length.
 */
#include "internal/util/id_generator.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace corvalod::util {
namespace {

constexpr std::string_view kIDAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

class uniqueIDGenerator final : public UniqueIDGenerator {
 public:
  // Duplicates in `existing` collapse in the set, so Len counts distinct IDs.
  uniqueIDGenerator(IDGenerateFunc generate, const std::vector<std::string>& existing,
                    std::vector<IDModifier> modifiers)
      : ids_(existing.begin(), existing.end()),
        generate_(std::move(generate)),
        modifiers_(std::move(modifiers)) {}

  int Len() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(ids_.size());
  }

  errord::Result<std::string> Next() override {
    // Only a collision leads to another attempt; an error from the generate function ends the call
    // at once. Since candidates are made unlocked, concurrent calls may run the generate function
    // and the modifiers at the same time.
    for (int attempt = 0; attempt < maxIDGenerationAttempts; ++attempt) {
      // The candidate is made unlocked; only the check-and-insert needs the lock.
      auto candidate = generate_();
      if (!candidate) return errord::Unexpected(candidate.error());
      std::string id = std::move(*candidate);
      // Modifiers apply in order, each to the result of the one before: prefixes "a-" then "b-"
      // turn "x" into "b-a-x". The set holds this final form, so Release and Reserve must be given
      // it too.
      for (const auto& modify : modifiers_) id = modify(id);
      std::lock_guard lock(mu_);
      if (ids_.insert(id).second) return id;
    }
    return errord::Unexpected(errord::Errorf("failed to generate a unique ID after %d attempts",
                                             maxIDGenerationAttempts));
  }

  void Release(const std::string& id) override {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }

  bool Reserve(const std::string& id) override {
    std::lock_guard lock(mu_);
    return ids_.insert(id).second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;  // guarded by mu_
  const IDGenerateFunc generate_;
  const std::vector<IDModifier> modifiers_;
};

}  // namespace

IDModifier PrefixID(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& id) { return prefix + id; };
}

std::unique_ptr<UniqueIDGenerator> NewUniqueIDGenerator(IDGenerateFunc generate,
                                                        const std::vector<std::string>& existing,
                                                        std::vector<IDModifier> modifiers) {
  return std::make_unique<uniqueIDGenerator>(std::move(generate), existing, std::move(modifiers));
}

std::unique_ptr<UniqueIDGenerator> NewUUIDGenerator(const std::string& prefix,
                                                    const std::vector<std::string>& existing) {
  return NewUniqueIDGenerator(
      [prefix]() -> errord::Result<std::string> {
        uuid_t uuid;
        uuid_generate_random(uuid);
        // 36 characters of UUID text and the terminating NUL.
        char text[37];
        uuid_unparse_lower(uuid, text);
        return prefix + "-" + text;
      },
      existing);
}

std::unique_ptr<UniqueIDGenerator> NewFixedLengthIDGenerator(
    int length, const std::vector<std::string>& existing, std::vector<IDModifier> modifiers) {
  // A length below 1 is not reported here but by each call of Next.
  return NewUniqueIDGenerator([length] { return randomID(length); }, existing,
                              std::move(modifiers));
}

errord::Result<std::string> randomID(int length) {
  // Checked before the cast below, which would turn a negative length into a huge size.
  if (length < 1) return errord::Unexpected(errord::Error::New("ID length must be positive"));
  std::string bytes(static_cast<size_t>(length), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errord::Unexpected(
          errord::Errorf("read random bytes: %w", errord::Error::FromErrno(errno)));
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    filled += static_cast<size_t>(n);
  }
  // The cast keeps the index from going negative where char is signed. With 62 characters, byte
  // 200 gives 200 % 62 = 14, which is 'o'.
  for (char& c : bytes) c = kIDAlphabet[static_cast<unsigned char>(c) % kIDAlphabet.size()];
  return bytes;
}

}  // namespace corvalod::util
