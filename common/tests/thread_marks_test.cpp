// The marks that tell a wait which objects its own thread is inside of:
// counted per owner, left in any order, and never seen by another thread.
#include "orvex_common/thread_marks.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using orvex_common::ThreadMark;
using orvex_common::ThreadMarks;

TEST(ThreadMarksTest, CountsEachOwnersMarksAndLeavesThemInAnyOrder) {
  const int a = 0;
  const int b = 0;
  ThreadMark outer;
  ThreadMark middle;
  ThreadMark inner;
  ThreadMarks::Enter(&outer, &a);
  ThreadMarks::Enter(&middle, &b);
  ThreadMarks::Enter(&inner, &a);
  EXPECT_EQ(ThreadMarks::Count(&a), 2);
  EXPECT_EQ(ThreadMarks::Count(&b), 1);

  // A callout that ends before the one it runs inside of.
  ThreadMarks::Leave(&outer);
  EXPECT_EQ(ThreadMarks::Count(&a), 1);
  ThreadMarks::Leave(&middle);
  EXPECT_EQ(ThreadMarks::Count(&b), 0);
  EXPECT_EQ(ThreadMarks::Count(&a), 1);
  // Leaving twice changes nothing.
  ThreadMarks::Leave(&middle);
  EXPECT_EQ(ThreadMarks::Count(&a), 1);
  ThreadMarks::Leave(&inner);
  EXPECT_EQ(ThreadMarks::Count(&a), 0);

  // The same mark again, after it was left.
  ThreadMarks::Enter(&inner, &b);
  EXPECT_EQ(ThreadMarks::Count(&b), 1);
  ThreadMarks::Leave(&inner);
  EXPECT_EQ(ThreadMarks::Count(&b), 0);
}

// A frame left by an exception takes its mark along; the marks around it
// stay.
TEST(ThreadMarksTest, AMarkGoneWithItsFrameIsTakenOff) {
  const int owner = 0;
  ThreadMark outer;
  ThreadMarks::Enter(&outer, &owner);
  try {
    ThreadMark mark;
    ThreadMarks::Enter(&mark, &owner);
    ASSERT_EQ(ThreadMarks::Count(&owner), 2);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(ThreadMarks::Count(&owner), 1);
  ThreadMarks::Leave(&outer);
  EXPECT_EQ(ThreadMarks::Count(&owner), 0);
}

TEST(ThreadMarksTest, ThreadsSeeOnlyTheirOwnMarks) {
  const int owner = 0;
  ThreadMark mark;
  ThreadMarks::Enter(&mark, &owner);
  int seen_elsewhere = -1;
  std::thread other([&] {
    seen_elsewhere = ThreadMarks::Count(&owner);
    // Marks of a thread that then ends: nothing of them outlives it.
    ThreadMark own;
    ThreadMarks::Enter(&own, &owner);
    ThreadMarks::Leave(&mark);  // not this thread's
    seen_elsewhere += ThreadMarks::Count(&owner);
    ThreadMarks::Leave(&own);
  });
  other.join();
  EXPECT_EQ(seen_elsewhere, 1);
  EXPECT_EQ(ThreadMarks::Count(&owner), 1);
  ThreadMarks::Leave(&mark);
  EXPECT_EQ(ThreadMarks::Count(&owner), 0);
}

}  // namespace
