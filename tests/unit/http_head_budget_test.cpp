// Which unfinished heads are closed once their budget is spent.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/http/head_budget.h"

namespace quillon::platform::http {
namespace {

// Keys standing for connections.
const void* Key(uintptr_t n) { return reinterpret_cast<const void*>(n * 16); }

struct Charge {
  uintptr_t key;
  size_t bytes;
};

TEST(HeadLedger, ClosesTheLargestThenTheOldestUntilWithinBudget) {
  struct Case {
    const char* name;
    size_t limit;
    size_t workers;
    std::vector<Charge> charges;
    std::vector<uintptr_t> closed;  // in order
  };
  const std::vector<Case> cases = {
      {"within the budget", 100, 1, {{1, 40}, {2, 60}}, {}},
      {"the largest goes first", 100, 1, {{1, 30}, {2, 50}, {3, 40}}, {2}},
      {"the oldest of equal ones", 100, 1, {{1, 10}, {2, 50}, {3, 50}, {4, 50}}, {2, 3}},
      {"a head that grew counts at its size", 100, 1, {{1, 30}, {2, 20}, {1, 90}}, {1}},
      {"a finished head counts no more", 100, 1, {{1, 80}, {1, 0}, {2, 60}}, {}},
      // The budget of two workers: this one keeps what is within its half.
      {"a worker keeps its share", 100, 2, {{1, 30}, {2, 30}, {3, 50}}, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadBudget budget(c.limit, c.workers);
    HeadLedger ledger(budget);
    if (c.workers == 2) budget.Add(c.limit / 2);  // the other worker's half
    for (const Charge& charge : c.charges) ledger.Charge(Key(charge.key), charge.bytes);
    std::vector<const void*> want;
    for (uintptr_t key : c.closed) want.push_back(Key(key));
    EXPECT_EQ(ledger.Spend(), want);
    EXPECT_FALSE(budget.Over() && ledger.Held() > budget.Share());
    // What is left is counted once, and given back with the ledger.
    EXPECT_EQ(budget.Total(), ledger.Held() + (c.workers == 2 ? c.limit / 2 : 0));
    EXPECT_TRUE(ledger.Spend().empty());
    if (c.workers == 2) budget.Remove(c.limit / 2);
  }
}

TEST(HeadLedger, NoLimitClosesNothingAndTheLedgerGivesItsCountBack) {
  HeadBudget budget(0, 1);
  {
    HeadLedger ledger(budget);
    ledger.Charge(Key(1), size_t{1} << 40);
    EXPECT_TRUE(ledger.Spend().empty());
    EXPECT_EQ(budget.Total(), size_t{1} << 40);
  }
  EXPECT_EQ(budget.Total(), 0u);
}

}  // namespace
}  // namespace quillon::platform::http
