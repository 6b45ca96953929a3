// Work run in the background: it runs once, at the lowest priority, on another thread; the
// caller's own priority never changes, and what the work throws reaches the caller.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/parallel.h"

namespace ormel {
namespace {

int own_priority() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(RunInBackground, RunsOnceAtTheLowestPriorityAndLeavesTheCallerAsItWas) {
  const int before = own_priority();
  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0, priority = 0;
  std::thread::id ran_on;
  run_in_background([&] {
    ++runs;
    priority = own_priority();
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(priority, 19);
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(own_priority(), before);
}

TEST(RunInBackground, WhatTheWorkThrowsReachesTheCaller) {
  EXPECT_THROW(run_in_background([] { throw std::length_error("too long"); }), std::length_error);
  EXPECT_THROW(run_in_background([] { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace ormel
