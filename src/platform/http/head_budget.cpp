/*
 * Keeps a worker's record of unfinished heads in step with the shared budget. Charge applies each
 * change to the entry, held_ and the budget's total together, and Spend uses it to give up heads.
 * The destructor returns what is left.
 */
#include "platform/http/head_budget.h"

#include <algorithm>

namespace quillon::platform::http {

HeadLedger::~HeadLedger() { budget_.Remove(held_); }

void HeadLedger::Charge(const void* key, size_t bytes) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (bytes == 0) return;
    it = entries_.emplace(key, Entry{.bytes = 0, .order = next_++}).first;
  }
  size_t before = it->second.bytes;
  if (bytes >= before) {
    budget_.Add(bytes - before);
  } else {
    budget_.Remove(before - bytes);
  }
  held_ = held_ - before + bytes;
  if (bytes == 0) {
    entries_.erase(it);
  } else {
    it->second.bytes = bytes;
  }
}

std::vector<const void*> HeadLedger::Spend() {
  std::vector<const void*> closed;
  if (!budget_.Over() || held_ <= budget_.Share()) return closed;
  // Rare (only past the budget), so a sort of this worker's heads is cheap
  // enough.
  std::vector<std::pair<const void*, Entry>> heads(entries_.begin(), entries_.end());
  std::sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
    if (a.second.bytes != b.second.bytes) return a.second.bytes > b.second.bytes;
    return a.second.order < b.second.order;
  });
  for (const auto& [key, entry] : heads) {
    // With a limit of 100, a share of 50, heads of 60 and 20 here and 30 elsewhere, closing the 60
    // brings the total to 50 and the 20 stays.
    if (!budget_.Over() || held_ <= budget_.Share()) break;
    closed.push_back(key);
    Charge(key, 0);
  }
  return closed;
}

}  // namespace quillon::platform::http
