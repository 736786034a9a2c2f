// Runs a function when the scope ends, unless dismissed: the undo of a step that a later step may
// still make permanent.
//
//   util::ScopeGuard undo([&] { RemoveAll(dir); });
//   if (auto err = Fill(dir)) return err;     // dir is removed
//   undo.Dismiss();                           // dir stays
#pragma once

#include <type_traits>
#include <utility>

namespace corvalod::util {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), active_(std::exchange(other.active_, false)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ScopeGuard& operator=(ScopeGuard&&) = delete;
  ~ScopeGuard() {
    if (active_) fn_();
  }

  // The function will not run.
  void Dismiss() noexcept { active_ = false; }
  // Runs the function now (once) instead of at the end of the scope.
  void Fire() {
    if (std::exchange(active_, false)) fn_();
  }

 private:
  F fn_;
  bool active_ = true;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace corvalod::util
