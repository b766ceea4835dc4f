/*
 * Checks the bounded per-host message counter: within capacity every count is exact and Top lists
 * hosts by falling count, cut to the number asked; past capacity a steadily heavy host still leads
 * while the table stays at its capacity.
 */
#include "ingest/busiest_senders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stormtap {
namespace {

TEST(BusiestSenders, ExactWithinCapacityOrderedAndCut) {
  BusiestSenders s(4);
  s.Add("b", 5);
  s.Add("a", 5);
  s.Add("c", 1);
  // b's second Add sums to 7, which puts it ahead of a.
  s.Add("b", 2);
  EXPECT_EQ(s.Top(10),
            (std::vector<SyslogSender>{{"b", 7}, {"a", 5}, {"c", 1}}));
  EXPECT_EQ(s.Top(2), (std::vector<SyslogSender>{{"b", 7}, {"a", 5}}));
}

TEST(BusiestSenders, AHeavySenderSurvivesAStreamOfNewOnes) {
  BusiestSenders s(8);
  for (int i = 0; i < 10000; ++i) {
    s.Add("web1", 1);
    s.Add("one-off-" + std::to_string(i), 1);
  }
  const std::vector<SyslogSender> top = s.Top(3);
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0].host, "web1");
  EXPECT_GE(top[0].messages, 10000u);
  EXPECT_EQ(s.Top(100).size(), 8u);  // memory stays at the capacity
}

}  // namespace
}  // namespace stormtap
