/*
 * Checks that bigpow_sw returns -9 when the key is null.
 */
#include "bigpow.h"
#include <gtest/gtest.h>
TEST(bigpow, null_key_is_refused) { uint8_t b[4]{}; EXPECT_EQ(bigpow_sw(b, 4, nullptr, b), -9); }
