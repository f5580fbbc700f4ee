#include "entry.h"

#include <gtest/gtest.h>

namespace {

// ---- arch-contract ---------------------------------------------------------------

TEST(ArchContract, HoldsForTheBuiltInRule) {
    EXPECT_NO_THROW(archContract());
}

}  // namespace
