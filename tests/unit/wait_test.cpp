/*
 * Checks WaitFor and WaitUntil against a std::stop_source. They return true when the time runs out
 * and false once a stop is requested. A zero, negative or past wait returns at once, and a stop
 * sent from another thread cuts an hour-long wait short. WaitForStop returns at once for a token
 * that has already fired.
 */
#include "base/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace stormtap {
namespace {

using namespace std::chrono_literals;

TEST(WaitFor, DurationsAndStop) {
  std::stop_source src;
  EXPECT_TRUE(WaitFor(src.get_token(), 0ns));
  EXPECT_TRUE(WaitFor(src.get_token(), -5s));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor(src.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  // A stop during a long wait ends it; an already fired token ends every wait.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor(src.get_token(), 1h));
  // A wide bound shows only that the hour-long wait was cut short, leaving room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(WaitFor(src.get_token(), 0ns));
  // Even the largest duration returns false at once on a fired token.
  EXPECT_FALSE(WaitFor(src.get_token(), std::chrono::nanoseconds::max()));
}

TEST(WaitUntil, DeadlineOrStop) {
  std::stop_source src;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(src.get_token(), t0 - 1s));
  EXPECT_TRUE(WaitUntil(src.get_token(), t0 + 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    src.request_stop();
  });
  EXPECT_FALSE(WaitUntil(src.get_token(), t0 + 1h));
  WaitForStop(src.get_token());  // already fired: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace stormtap
