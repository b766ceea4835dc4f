#include "http/answer_budget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace stormtap::http {
namespace {

constexpr uint64_t kSmall = 64;
constexpr uint64_t kBlock = 100;

// A shared part sending from the blocks at the given addresses.
SharedPart PartOver(std::initializer_list<uintptr_t> blocks) {
  SharedPart part;
  for (uintptr_t b : blocks) part.blocks.push_back(reinterpret_cast<void*>(b));
  part.block_bytes = kBlock;
  return part;
}

TEST(AnswerBudget, LargeAnswersFitUntilTheBudgetSmallOnesAlways) {
  AnswerBudget budget(300, kSmall);
  EXPECT_TRUE(budget.Reserve(200, nullptr));
  EXPECT_FALSE(budget.Reserve(101, nullptr));    // 301 > 300
  EXPECT_EQ(budget.held(), 200u);                // a refusal holds nothing
  EXPECT_TRUE(budget.Reserve(100, nullptr));     // exactly the budget
  EXPECT_TRUE(budget.Reserve(kSmall, nullptr));  // over it, but small
  EXPECT_EQ(budget.held(), 300 + kSmall);
  budget.Release(200, nullptr);
  budget.Release(100, nullptr);
  budget.Release(kSmall, nullptr);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.Reserve(300, nullptr));
}

TEST(AnswerBudget, SharedBlocksCountOnceAndGoWithTheirLastAnswer) {
  AnswerBudget budget(350, kSmall);
  const SharedPart ab = PartOver({0x1000, 0x2000});
  const SharedPart bc = PartOver({0x2000, 0x3000});
  const SharedPart de = PartOver({0x4000, 0x5000});
  EXPECT_TRUE(budget.Reserve(10, &ab));
  EXPECT_EQ(budget.held(), 10 + 2 * kBlock);
  EXPECT_TRUE(budget.Reserve(10, &ab));  // the same blocks: only its own
  EXPECT_EQ(budget.held(), 20 + 2 * kBlock);
  EXPECT_TRUE(budget.Reserve(10, &bc));  // one block new
  EXPECT_EQ(budget.held(), 30 + 3 * kBlock);
  EXPECT_FALSE(budget.Reserve(0, &de));  // two new blocks do not fit
  EXPECT_EQ(budget.held(), 30 + 3 * kBlock);

  budget.Release(10, &ab);  // the other answer still sends from a and b
  EXPECT_EQ(budget.held(), 20 + 3 * kBlock);
  budget.Release(10, &ab);  // a goes; b is still bc's
  EXPECT_EQ(budget.held(), 10 + 2 * kBlock);
  EXPECT_FALSE(budget.Reserve(0, &de));
  budget.Release(10, &bc);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.Reserve(0, &de));
  budget.Release(0, &de);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace stormtap::http
