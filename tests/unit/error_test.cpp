#include <gtest/gtest.h>

#include "core/error.h"

TEST(Error, ErrnoTextNamesTheCode) {
    EXPECT_EQ(oi::Error::from_errno(2).message, "No such file or directory (os error 2)");
}
