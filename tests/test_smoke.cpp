/*
 * Pins the first 24 characters of version(), closing newline included.
 */
#include <gtest/gtest.h>

#include "version.h"

TEST(Version, FirstLine)
{
  EXPECT_EQ(version().substr(0, 24), "quellorax-3 version 1.2\n");
}
