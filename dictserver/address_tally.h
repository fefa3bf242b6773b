// Counts events (connections closed without a word, messages refused by the receive budget) by
// the address they came from, for the one line that sums them up in the log now and then: how
// many, and the addresses that caused most of them.
//
// Memory stays bounded under a flood from countless addresses: past kKeptAddresses different
// ones, further addresses are counted in the total only. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dictserver {

class AddressTally {
 public:
  static constexpr size_t kKeptAddresses = 4096;
  static constexpr size_t kNamedAddresses = 5;

  void Add(const std::string& address);

  // "1200 from 127.0.0.5 (300), 127.0.0.7 (240) and 10 more addresses": the count, and the
  // addresses with the most, each with its count; empty when nothing was counted. Counting
  // starts afresh.
  std::string TakeSummary();

 private:
  std::mutex mutex_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> by_address_;
  bool more_than_kept_ = false;
};

}  // namespace dictserver
