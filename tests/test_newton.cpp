#include <gtest/gtest.h>

#include "newton.h"

TEST(Newton, Builds)
{
  SUCCEED();
}
