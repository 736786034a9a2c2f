// Undo: the steps that take back what a sequence of calls has made so far, run newest first when
// a later call fails, so each undo still finds what it undoes in place.
//
//   util::Undo undo;                                   // runs at the end of the scope...
//   if (auto err = MakeA()) return err;
//   undo.Add([&] { return RemoveA(); });
//   if (auto err = MakeB()) return undo.Run(err);      // ...or now, joining its errors to err
//   undo.Dismiss();                                    // A and B stay
//
// A step returns an errord::Error or nothing; Run joins the steps' errors (errord::Join) after
// the cause it is given, and gives the cause back as it is when no step fails. Every step runs once at most: Run and Dismiss both leave the list empty.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::util {

class [[nodiscard]] Undo {
 public:
  Undo() = default;
  Undo(Undo&& other) noexcept : steps_(std::exchange(other.steps_, {})) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  Undo& operator=(Undo&&) = delete;
  // Runs what is left, ignoring the errors: the scope ended without a Run or a Dismiss.
  ~Undo() { (void)Run(); }

  template <typename F>
  void Add(F step) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      steps_.emplace_back([step = std::move(step)]() mutable {
        step();
        return errord::Error();
      });
    } else {
      steps_.emplace_back(std::move(step));
    }
  }

  // Runs the steps newest first: `cause` joined with their errors (success when all are empty),
  // or `cause` itself when no step fails.
  [[nodiscard]] errord::Error Run(errord::Error cause = {}) {
    std::vector<errord::Error> errs = {std::move(cause)};
    auto steps = std::exchange(steps_, {});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (errord::Error err = (*it)()) errs.push_back(std::move(err));
    }
    if (errs.size() == 1) return std::move(errs.front());
    return errord::Join(errs);
  }

  // What the steps would undo stays: none of them runs.
  void Dismiss() noexcept { steps_.clear(); }

  bool Empty() const { return steps_.empty(); }

 private:
  std::vector<std::function<errord::Error()>> steps_;
};

}  // namespace corvalod::util
