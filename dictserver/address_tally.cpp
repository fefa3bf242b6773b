/*
 * Adds events under a mutex to a total and to a count for each kept address; a summary copies
 * these out and resets them, then sorts and words the copy with the mutex released, so that adding
 * threads do not wait for it.
 */
#include "dictserver/address_tally.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace dictserver {

void AddressTally::Add(const std::string& address) {
  std::lock_guard lock(mutex_);
  ++total_;
  // A kept address goes on counting when the map is full; only new ones are left out.
  if (auto known = by_address_.find(address); known != by_address_.end()) {
    ++known->second;
  } else if (by_address_.size() < kKeptAddresses) {
    by_address_.emplace(address, 1);
  } else {
    more_than_kept_ = true;
  }
}

std::string AddressTally::TakeSummary() {
  std::vector<std::pair<std::string, size_t>> counts;
  size_t total = 0;
  bool more_than_kept = false;
  {
    std::lock_guard lock(mutex_);
    counts.assign(by_address_.begin(), by_address_.end());
    total = std::exchange(total_, 0);
    more_than_kept = std::exchange(more_than_kept_, false);
    by_address_.clear();
  }
  if (total == 0) return "";
  const size_t named = std::min(counts.size(), kNamedAddresses);
  // Equal counts are ordered by address, as the hash map's own order is arbitrary.
  std::partial_sort(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(named),
                    counts.end(), [](const auto& a, const auto& b) {
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  std::string text = std::to_string(total) + " from ";
  for (size_t i = 0; i < named; ++i) {
    text += (i == 0 ? "" : ", ") + counts[i].first + " (" + std::to_string(counts[i].second) + ")";
  }
  if (more_than_kept) {
    // With 4096 addresses kept and 5 named, this says "more than 4091".
    text += " and more than " + std::to_string(counts.size() - named) + " more addresses";
  } else if (counts.size() > named) {
    text += " and " + std::to_string(counts.size() - named) + " more addresses";
  }
  return text;
}

}  // namespace dictserver
