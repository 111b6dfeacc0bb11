/*
 * Checks how errors are built from system codes and plain text, and how OI_TRY hands a failure to
 * the caller.
 */
#include <gtest/gtest.h>

#include "core/error.h"

TEST(Error, ErrnoTextNamesTheCodeAndIsAnIoError) {
    const oi::Error error = oi::Error::from_errno(2);
    EXPECT_EQ(error.message, "No such file or directory (os error 2)");
    EXPECT_EQ(error.kind, oi::ErrorKind::io);
    EXPECT_EQ(oi::Error::from_error_code(std::make_error_code(std::errc::no_space_on_device)).kind, oi::ErrorKind::io);
    EXPECT_EQ(oi::Error("plain").kind, oi::ErrorKind::other);
}

namespace {

oi::Result<int> half(int value) {
    if (value % 2 != 0) return oi::fail(oi::ErrorKind::other, "odd");
    return value / 2;
}

// For 6 the first half gives 3 and the second fails with "odd"; for 3 the first already fails, and
// the second is not reached.
oi::Result<int> quarter(int value) {
    OI_TRY(first, half(value));
    OI_TRY(second, half(*first));
    return *second;
}

}  // namespace

TEST(Error, TryPassesTheFirstErrorUp) {
    EXPECT_EQ(quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
    EXPECT_EQ(quarter(3).error(), oi::Error(oi::ErrorKind::other, "odd"));
}
