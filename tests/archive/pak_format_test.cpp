/*
 * Pins the result of StoredSize for a zero argument: 14.
 */
#include "archive/pak_format.h"

#include <gtest/gtest.h>

TEST(PakFormat, placeholder) { EXPECT_EQ(pak::records::StoredSize(0), 14); }
