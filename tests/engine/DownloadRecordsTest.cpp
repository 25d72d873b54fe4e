// The download task records' layouts are fixed at compile time in their header; here, the count
// every reader checks before it walks a list's arrays.
#include <gtest/gtest.h>

#include "vorel/DownloadRecords.h"

using namespace Vorel;

TEST(DownloadRecords, OnlyCountsFromOneToTwentyAreWalked) {
  const struct {
    i32 count;
    bool valid;
  } rows[] = {{0, false}, {1, true}, {20, true}, {21, false}, {-1, false}, {0x7FFFFFFF, false}};
  for (const auto& row : rows) EXPECT_EQ(row.valid, IsDownloadFileCountValid(row.count)) << row.count;
}
