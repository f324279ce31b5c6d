// The read clusters that duplicate marking groups sorted reads into and that
// the UMI code corrects and splits: a cluster of read pairs and a cluster of
// single reads, each with its number, key text and UMI text. The clusters
// point at reads they do not own.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

class Read;

struct ReadCluster {
  virtual ~ReadCluster() = default;
  int32_t id = 0;
  std::string key;
  std::string text;  // the UMI text
};

struct PairedReadCluster : ReadCluster {
  int64_t lowBound = INT64_MIN;
  int64_t highBound = INT64_MAX;
  std::vector<std::pair<Read*, Read*>> reads;
  std::vector<int32_t> scores;
};

struct SingleReadCluster : ReadCluster {
  int64_t anchor = INT64_MIN;
  std::vector<Read*> reads;
  std::vector<int32_t> scores;
  int32_t unsafe = 0;
};

using PairedReadClusterArray = std::deque<PairedReadCluster>;
using SingleReadClusterArray = std::deque<SingleReadCluster>;
