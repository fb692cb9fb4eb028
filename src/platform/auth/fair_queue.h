// A bounded queue shared fairly between keys (the verifier's: peer
// addresses). Items are handed out one key at a time in turn, so a key with
// many queued items waits behind every other key's first; a key may hold
// only a few items; and when the queue is full, a key with fewer items takes
// the place of the newest item of the key with the most. A flood from some
// keys can then delay another key's first item by one turn of the others at
// most, and never shut it out while any flooding key holds two or more.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillon::platform::auth {

template <class T>
class FairQueue {
 public:
  FairQueue(size_t limit, size_t perKeyLimit) : limit_(limit), perKeyLimit_(perKeyLimit) {}

  struct Pushed {
    bool queued = false;
    // The item that left to make room, when one did.
    std::optional<T> dropped;
  };
  // Queues `item` under `key`, unless the key holds perKeyLimit items
  // already, or the queue is full and no key holds two more than this one.
  Pushed Push(const std::string& key, T item) {
    Pushed out;
    auto found = lanes_.find(key);
    size_t own = found == lanes_.end() ? 0 : found->second->items.size();
    if (own >= perKeyLimit_ || limit_ == 0) return out;
    if (size_ >= limit_) {
      auto heaviest = ring_.end();
      for (auto lane = ring_.begin(); lane != ring_.end(); ++lane) {
        if (heaviest == ring_.end() || lane->items.size() > heaviest->items.size()) {
          heaviest = lane;
        }
      }
      if (heaviest == ring_.end() || heaviest->items.size() < own + 2) return out;
      out.dropped = std::move(heaviest->items.back());
      heaviest->items.pop_back();
      --size_;
    }
    if (found == lanes_.end()) {
      ring_.push_back(Lane{key, {}});
      found = lanes_.emplace(key, std::prev(ring_.end())).first;
    }
    found->second->items.push_back(std::move(item));
    ++size_;
    out.queued = true;
    return out;
  }

  // The first item of the key whose turn it is; that key's turn then passes.
  std::optional<T> Pop() {
    if (ring_.empty()) return std::nullopt;
    auto lane = ring_.begin();
    T item = std::move(lane->items.front());
    lane->items.pop_front();
    --size_;
    if (lane->items.empty()) {
      lanes_.erase(lane->key);
      ring_.erase(lane);
    } else {
      ring_.splice(ring_.end(), ring_, lane);
    }
    return item;
  }

  // Every item, in no particular order; the queue is then empty.
  std::vector<T> TakeAll() {
    std::vector<T> all;
    all.reserve(size_);
    for (Lane& lane : ring_) {
      for (T& item : lane.items) all.push_back(std::move(item));
    }
    ring_.clear();
    lanes_.clear();
    size_ = 0;
    return all;
  }

  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }

 private:
  struct Lane {
    std::string key;
    std::deque<T> items;  // never empty while in the ring
  };
  const size_t limit_;
  const size_t perKeyLimit_;
  std::list<Lane> ring_;  // keys with items, in turn order
  std::unordered_map<std::string, typename std::list<Lane>::iterator> lanes_;
  size_t size_ = 0;
};

}  // namespace quillon::platform::auth
