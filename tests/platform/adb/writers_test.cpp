// The writers' table of a request's queue (adb_writers.h) against a model: counts made,
// taken out and chained in a shuffled order, after each of which every writer's count
// is found with what the model says, the room follows the writers counted, and a table
// left with none gives its room back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "platform/adb/adb_writers.h"

namespace {

using adb::WriterCount;
using adb::WriterCounts;

// Every writer of the model is found with its count, and no other.
void ExpectMatches(WriterCounts& table, const std::map<uint64_t, std::size_t>& model, uint64_t highest) {
  ASSERT_EQ(table.size(), model.size());
  for (uint64_t w = 1; w <= highest; ++w) {
    const WriterCount* c = table.Find(w);
    const auto it = model.find(w);
    if (it == model.end()) {
      ASSERT_EQ(c, nullptr) << "writer " << w;
    } else {
      ASSERT_NE(c, nullptr) << "writer " << w;
      ASSERT_EQ(c->waiting, it->second) << "writer " << w;
    }
  }
}

// A count is made only in room made ahead.
TEST(WriterCountsTest, ACountIsMadeOnlyInRoomMadeAhead) {
  WriterCounts table;
  EXPECT_EQ(table.FindOrAdd(1), nullptr);
  EXPECT_EQ(table.places(), 0u);
  table.MakeRoomForOne();
  EXPECT_EQ(table.places(), WriterCounts::kFewestPlaces);
  for (uint64_t w = 1; w <= WriterCounts::kFewestPlaces / 2; ++w) ASSERT_NE(table.FindOrAdd(w), nullptr);
  EXPECT_EQ(table.FindOrAdd(99), nullptr);  // half the places in use: no room for one more
  EXPECT_NE(table.FindOrAdd(1), nullptr);   // a count made is found all the same
}

// Writers counted in bulk and told in a shuffled order, with ids as a process gives
// them (rising by one) and far apart (multiples of 2^32): each removal keeps every
// other count found, and the last one gives the room back.
TEST(WriterCountsTest, CountsStayFoundAsWritersComeAndGoAndTheRoomGoesBackWithTheLast) {
  for (const uint64_t stride : {uint64_t{1}, uint64_t{1} << 32}) {
    SCOPED_TRACE(stride);
    std::mt19937 random(7);
    WriterCounts table;
    std::map<uint64_t, std::size_t> model;
    std::vector<uint64_t> batches;  // one entry per batch waiting, by its writer
    constexpr uint64_t kWriters = 300;
    for (uint64_t k = 1; k <= kWriters; ++k) {
      const uint64_t w = k * stride;
      for (uint64_t b = 0; b < 1 + k % 3; ++b) {
        table.MakeRoomForOne();
        WriterCount* c = table.FindOrAdd(w);
        ASSERT_NE(c, nullptr);
        ++c->waiting;
        ++model[w];
        batches.push_back(w);
      }
    }
    EXPECT_GE(table.places(), 2 * kWriters);
    EXPECT_LE(table.places(), 4 * kWriters);
    std::shuffle(batches.begin(), batches.end(), random);
    std::size_t told = 0;
    for (const uint64_t w : batches) {
      table.TakeOne(table.Find(w));
      if (--model[w] == 0) model.erase(w);
      if (++told % 97 == 0) {
        for (const auto& [writer, waiting] : model) {
          const WriterCount* c = table.Find(writer);
          ASSERT_NE(c, nullptr);
          ASSERT_EQ(c->waiting, waiting);
        }
      }
    }
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.places(), 0u);  // the backlog told: its room goes
    if (stride == 1) ExpectMatches(table, model, kWriters);
  }
}

// A table left with no count: one that grew past the fewest places gives all its room
// back, one that stayed at the fewest keeps them; either makes the fewest places again
// for the next count.
TEST(WriterCountsTest, ATableLeftWithNoCountKeepsTheFewestPlacesOnlyIfItNeverGrewPastThem) {
  struct Row {
    uint64_t writers;        // counted at once, then told
    std::size_t grownTo;     // the places they took
    std::size_t placesLeft;  // once all are told
  } rows[] = {
      {1, WriterCounts::kFewestPlaces, WriterCounts::kFewestPlaces},
      {WriterCounts::kFewestPlaces / 2, WriterCounts::kFewestPlaces, WriterCounts::kFewestPlaces},
      {WriterCounts::kFewestPlaces / 2 + 1, 2 * WriterCounts::kFewestPlaces, 0},
      {300, 1024, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.writers);
    WriterCounts table;
    for (uint64_t w = 1; w <= row.writers; ++w) {
      table.MakeRoomForOne();
      ++table.FindOrAdd(w)->waiting;
    }
    EXPECT_EQ(table.places(), row.grownTo);
    for (uint64_t w = 1; w <= row.writers; ++w) table.TakeOne(table.Find(w));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.places(), row.placesLeft);
    table.MakeRoomForOne();
    EXPECT_EQ(table.places(), WriterCounts::kFewestPlaces);
    ASSERT_NE(table.FindOrAdd(1), nullptr);
  }
}

// A table far larger than its counts is made to fit by the next room made, in one step.
TEST(WriterCountsTest, ATableFarLargerThanItsCountsIsMadeToFitWhenRoomIsNextMade) {
  WriterCounts table;
  constexpr uint64_t kWriters = 1000;
  for (uint64_t w = 1; w <= kWriters; ++w) {
    table.MakeRoomForOne();
    ++table.FindOrAdd(w)->waiting;
  }
  for (uint64_t w = 4; w <= kWriters; ++w) table.TakeOne(table.Find(w));
  EXPECT_GE(table.places(), 2 * kWriters);  // nothing made: the room stays
  table.MakeRoomForOne();
  EXPECT_EQ(table.places(), 16u);  // four counts and one more, a quarter in use
  std::map<uint64_t, std::size_t> model{{1, 1}, {2, 1}, {3, 1}};
  ExpectMatches(table, model, kWriters);
}

// A count in a chain stays with none of its batches waiting, leaves with the chain
// (and goes then when none waits), and outlives a clear, which takes every other
// count and keeps the chained ones found.
TEST(WriterCountsTest, AChainedCountStaysUntilItLeavesTheChain) {
  WriterCounts table;
  std::map<uint64_t, std::size_t> model;
  constexpr uint64_t kWriters = 64;
  for (uint64_t w = 1; w <= kWriters; ++w) {
    table.MakeRoomForOne();
    WriterCount* c = table.FindOrAdd(w);
    c->waiting = 2;
    c->inChain = w % 5 == 0;
    model[w] = 2;
  }
  // Every batch told: the chained counts stay, with none waiting.
  for (uint64_t w = 1; w <= kWriters; ++w) {
    table.TakeOne(table.Find(w));
    table.TakeOne(table.Find(w));
    if (w % 5 == 0) {
      model[w] = 0;
    } else {
      model.erase(w);
    }
  }
  ExpectMatches(table, model, kWriters);
  const std::size_t places = table.places();
  EXPECT_GT(places, WriterCounts::kFewestPlaces);
  // More of other writers, then a clear (the registration ended): the chained stay.
  for (uint64_t w = kWriters + 1; w <= 2 * kWriters; ++w) {
    table.MakeRoomForOne();
    table.FindOrAdd(w)->waiting = 1;
  }
  for (uint64_t w = 5; w <= kWriters; w += 5) table.Find(w)->waiting = 3;
  table.Clear();
  ExpectMatches(table, model, 2 * kWriters);
  // Each leaves its chain: the count goes, and with the last the room.
  for (uint64_t w = 5; w <= kWriters; w += 5) {
    WriterCount* c = table.Find(w);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(table.Unchain(c), nullptr);
    model.erase(w);
    ExpectMatches(table, model, 2 * kWriters);
  }
  EXPECT_EQ(table.places(), 0u);
  // A chained count with batches waiting leaves the chain and stays counted.
  table.MakeRoomForOne();
  WriterCount* c = table.FindOrAdd(3);
  c->waiting = 1;
  c->inChain = true;
  table.Unchain(c);
  ASSERT_NE(table.Find(3), nullptr);
  table.TakeOne(table.Find(3));
  EXPECT_EQ(table.Find(3), nullptr);
  EXPECT_EQ(table.places(), WriterCounts::kFewestPlaces);  // the fewest places stay
}

}  // namespace
