/*
 * Exercises errors from construction to the wire: wrapping with %w, joining, carrying an error in
 * a Result, and converting to a gRPC status and back. The tests look at an error in two ways, by
 * its message text and by the causes that Is, IsErrno and the IsNotFound family find in it, since
 * a text that names a cause does not prove that the cause was recorded. ParsePositive, Probe and
 * Check are small producers that return plain errors where a Result is expected.
 */
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"

#include <gtest/gtest.h>

namespace corvalod::errord {
namespace {

TEST(Error, WrapsAndFindsCauses) {
  Error base = Error::FromErrno(ENOENT);
  Error wrapped = Errorf("open %s: %w", "/x", base);
  // Two levels of %w: each layer puts its own text in front, and the errno cause at the bottom
  // must stay reachable through both of them.
  Error outer = Errorf("load: %w", wrapped);
  EXPECT_EQ(outer.Message(), "load: open /x: no such file or directory");
  EXPECT_TRUE(Is(outer, base));
  EXPECT_TRUE(IsErrno(outer, ENOENT));
  EXPECT_FALSE(IsErrno(outer, EEXIST));
  EXPECT_EQ(outer.Errno(), ENOENT);

  Error nf = Errorf("sandbox %s: %w", "sbox-1", ErrNotFound);
  EXPECT_TRUE(IsNotFound(nf));
  EXPECT_FALSE(IsInvalidArgument(nf));
  // %v records no cause.
  EXPECT_FALSE(IsNotFound(Errorf("x: %v", nf)));
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(Error, JoinKeepsEveryCause) {
  Error a = Errorf("a: %w", ErrNotFound);
  Error b = Errorf("b: %w", ErrInvalidArgument);
  // The empty Error in the middle must leave no trace, neither a blank line in the message nor a
  // cause. Joining only empty errors gives an empty Error again.
  Error j = Join(a, Error(), b);
  EXPECT_EQ(j.Message(), "a: not found\nb: invalid argument");
  EXPECT_TRUE(IsNotFound(j));
  EXPECT_TRUE(IsInvalidArgument(j));
  EXPECT_TRUE(Join(Error(), Error()).ok());
}

Result<int> ParsePositive(int v) {
  if (v <= 0) return Errorf("%d: %w", v, ErrInvalidArgument);
  return v;
}

Result<bool> Probe(int v) {
  if (v < 0) return Errorf("probe %d: %w", v, ErrInvalidArgument);
  // With v == 0 this holds an error and with v > 0 an empty one, so the test below also covers
  // returning a named const Error instead of a temporary.
  const Error err = v == 0 ? Error(ErrNotFound) : Error();
  if (err) return err;
  // Gives false for 1 and true for 2, so a stored false can be told apart from a missing value.
  return v > 1;
}

Result<void> Check(bool ok) {
  if (!ok) return Error(ErrFailedPrecondition);
  // For Result<void> the empty braces mean success, not an empty error.
  return {};
}

TEST(Result, PlainErrorReturnIsTheError) {
  auto good = ParsePositive(3);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 3);
  auto bad = ParsePositive(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "-1: invalid argument");
  EXPECT_TRUE(IsInvalidArgument(bad.error()));

  // An Error is never read as the value true, though bool can be made from one.
  ASSERT_FALSE(Probe(-1).has_value());
  EXPECT_TRUE(IsInvalidArgument(Probe(-1).error()));
  ASSERT_FALSE(Probe(0).has_value());
  EXPECT_TRUE(IsNotFound(Probe(0).error()));
  ASSERT_TRUE(Probe(1).has_value());
  EXPECT_FALSE(*Probe(1));
  ASSERT_TRUE(Probe(2).has_value());
  EXPECT_TRUE(*Probe(2));

  EXPECT_TRUE(Check(true).has_value());
  ASSERT_FALSE(Check(false).has_value());
  EXPECT_TRUE(IsFailedPrecondition(Check(false).error()));

  // Where the value is itself an Error, an Error is the value.
  Result<Error> carried = Error(ErrNotFound);
  ASSERT_TRUE(carried.has_value());
  EXPECT_TRUE(IsNotFound(*carried));
  // std::expected converts both ways.
  std::expected<int, Error> plain = ParsePositive(5);
  Result<int> back = plain;
  EXPECT_EQ(*back, 5);
}

TEST(ToGRPC, CodesInOrderWithWholeText) {
  struct Case {
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // The joined case puts not found first yet expects INVALID_ARGUMENT, so the order in which the
  // conversion tests the sentinels decides, not their order in the join. The last three cases have
  // no code of their own and come out as UNKNOWN with their text intact.
  Case cases[] = {
      {Errorf("sandbox %s: %w", "sbox-1", ErrNotFound), grpc::StatusCode::NOT_FOUND,
       "sandbox sbox-1: not found"},
      {ErrInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT, "invalid argument"},
      {Errorf("sandbox sbox-2: %w", ErrAlreadyExists), grpc::StatusCode::ALREADY_EXISTS,
       "sandbox sbox-2: already exists"},
      {ErrFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION, "failed precondition"},
      {ErrNotImplemented, grpc::StatusCode::UNIMPLEMENTED, "not implemented"},
      {Join(Errorf("x: %w", ErrNotFound), Errorf("y: %w", ErrInvalidArgument)),
       grpc::StatusCode::INVALID_ARGUMENT, "x: not found\ny: invalid argument"},
      {Errorf("wait: %w", ErrCanceled), grpc::StatusCode::CANCELLED, "wait: context canceled"},
      {Errorf("wait: %w", ErrDeadlineExceeded), grpc::StatusCode::DEADLINE_EXCEEDED,
       "wait: context deadline exceeded"},
      {ErrSandboxNumExceed, grpc::StatusCode::UNKNOWN, "sandbox num exceed"},
      {ErrResourceExhausted, grpc::StatusCode::UNKNOWN, "resource exhausted"},
      {Error::New("plain"), grpc::StatusCode::UNKNOWN, "plain"},
  };
  for (const auto& c : cases) {
    grpc::Status st = ToStatus(ToGRPC(c.err));
    EXPECT_EQ(st.error_code(), c.code) << c.err.Message();
    // Compares the whole text, so the context added around a sentinel has to reach the client and
    // not just the sentinel's own words.
    EXPECT_EQ(st.error_message(), c.message);
  }
  // An error that is not converted comes back as itself.
  Error plain = ErrSandboxNumExceed;
  EXPECT_TRUE(ToGRPC(plain).SameAs(plain));
  // An existing status passes unchanged, even behind a sentinel.
  Error st = Error::FromStatus(grpc::Status(grpc::StatusCode::ABORTED, "abort"));
  // Not found alone would give NOT_FOUND. The status held in the same join has to win, which keeps
  // its ABORTED code.
  Error both = Join(st, Error(ErrNotFound));
  EXPECT_EQ(ToStatus(ToGRPC(both)).error_code(), grpc::StatusCode::ABORTED);
  EXPECT_TRUE(isGRPCError(ToGRPC(Error(ErrNotFound))));
  EXPECT_FALSE(isGRPCError(Error(ErrNotFound)));
  // The sentinel stays testable after conversion.
  EXPECT_TRUE(IsNotFound(ToGRPC(Error(ErrNotFound))));
  EXPECT_TRUE(ToGRPC(Error()).ok());
}

TEST(ToGRPC, FormattedForm) {
  // The formatted text comes first and the sentinel's text is added after a colon, the same shape
  // that wrapping with %w gives.
  grpc::Status st = ToStatus(ToGRPCf(ErrUnavailable, "sandbox service is not ready"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "sandbox service is not ready: unavailable");
}

}  // namespace
}  // namespace corvalod::errord
