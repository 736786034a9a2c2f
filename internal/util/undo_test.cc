/*
 * Exercises Undo through steps that record their own execution, so the tests can check both the
 * order and that nothing runs twice. They cover an explicit Run with and without failures, the end
 * of a scope, dismissal and a move.
 */
#include "internal/util/undo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace corvalod::util {
namespace {

TEST(UndoTest, RunsNewestFirstAndJoinsErrorsAfterTheCause) {
  std::vector<std::string> ran;
  Undo undo;
  // Steps returning nothing and steps returning an Error are mixed to go through both branches of
  // Add.
  undo.Add([&] { ran.push_back("a"); });
  undo.Add([&] {
    ran.push_back("b");
    return errord::Error::New("remove b");
  });
  undo.Add([&] { ran.push_back("c"); return errord::Error(); });
  undo.Add([&] {
    ran.push_back("d");
    return errord::Error::New("remove d");
  });
  errord::Error err = undo.Run(errord::Error::New("make e"));
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "c", "b", "a"}));
  // The cause comes first, then the failures in running order, so d precedes b.
  EXPECT_EQ(err.Message(), "make e\nremove d\nremove b");
  EXPECT_TRUE(undo.Empty());
  EXPECT_FALSE(undo.Run());  // nothing runs twice
  EXPECT_EQ(ran.size(), 4u);
}

TEST(UndoTest, SuccessfulStepsGiveSuccessOrTheCauseItself) {
  Undo undo;
  int n = 0;
  undo.Add([&] { ++n; });
  EXPECT_FALSE(undo.Run());
  EXPECT_EQ(n, 1);
  // The cause comes back unwrapped, so what its callers read off it directly still holds.
  undo.Add([&] { ++n; return errord::Error(); });
  errord::Error err = undo.Run(errord::Error::FromErrno(EBUSY));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(err.Errno(), EBUSY);
  // Joining a lone cause would show up here as a nested one.
  EXPECT_TRUE(err.Causes().empty());
}

TEST(UndoTest, ScopeEndRunsUnlessDismissed) {
  std::vector<int> ran;
  {
    Undo undo;
    undo.Add([&] { ran.push_back(1); });
    undo.Add([&] { ran.push_back(2); return errord::Error::New("ignored"); });
  }
  // The failing step 2 does not keep step 1 from running.
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));
  ran.clear();
  {
    Undo undo;
    undo.Add([&] { ran.push_back(1); });
    undo.Dismiss();
    undo.Add([&] { ran.push_back(3); });  // added after the dismissal: still runs
  }
  EXPECT_EQ(ran, (std::vector<int>{3}));
  ran.clear();
  {
    Undo inner;
    inner.Add([&] { ran.push_back(4); });
    Undo outer(std::move(inner));  // the steps move with it and run once
  }
  EXPECT_EQ(ran, (std::vector<int>{4}));
}

}  // namespace
}  // namespace corvalod::util
