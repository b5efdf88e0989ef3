#pragma once
// Two programs over one hybrid cache (files or objects another program also uses):
//   - storing: per round both wait at a barrier, then each stores all the round's keys
//     at once, each key with a value of its own; no store fails, and afterwards both
//     programs answer every key alike, with one of the two values;
//   - reading while the other stores: per round the first program stores new keys while
//     the second reads them over and over; the reads never cost the first a stored
//     entry: the second sees every key, and every key answers the first's value.
//
//   if (program_role()) { cache_race::play_second(*cache); return; }
//   TestProgram second("second", {...});
//   cache_race::play_first(second, *cache);   // records failures itself
//   EXPECT_TRUE(second.finish().passed());

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"

namespace tavlo_test::cache_race {

namespace hcache = tavlo_datastore::cache::hybrid_cache;

inline constexpr int ROUNDS = 3;
inline constexpr int KEYS_PER_ROUND = 30;

inline std::vector<std::string> keys_of(const std::string& round) {
  std::vector<std::string> keys;
  for (int i = 0; i < KEYS_PER_ROUND; ++i) keys.push_back(round + "-c" + std::to_string(i));
  return keys;
}
inline boost::json::value value_of(const std::string& writer, const std::string& key) {
  return boost::json::value(writer + " wrote " + key);
}

// Stores the keys all at once: a line "failed\t<key>\t<error>" per failed store.
inline std::vector<std::string> store_all(hcache::BaseHybridCache& cache, const std::string& writer,
                                          const std::vector<std::string>& keys) {
  std::vector<tavlo_core::Task<void>> stores;
  for (const auto& key : keys) stores.push_back(cache.store(key, value_of(writer, key)));
  auto outcomes = tavlo_core::syncify(tavlo_core::gather(std::move(stores)));
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (outcomes[i].error()) {
      failed.push_back("failed\t" + keys[i] + "\t" + tavlo_core::exception_message(outcomes[i].error()));
    }
  }
  return failed;
}

// Reads the keys all at once: key -> its value as JSON text, "miss", or "error: ...".
inline std::map<std::string, std::string> read_all(hcache::BaseHybridCache& cache,
                                                   const std::vector<std::string>& keys) {
  std::vector<tavlo_core::Task<std::optional<boost::json::value>>> reads;
  for (const auto& key : keys) reads.push_back(cache.retrieve(key));
  auto outcomes = tavlo_core::syncify(tavlo_core::gather(std::move(reads)));
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (outcomes[i].error()) {
      out[keys[i]] = "error: " + tavlo_core::exception_message(outcomes[i].error());
    } else {
      const auto& value = outcomes[i].value();
      out[keys[i]] = value ? boost::json::serialize(*value) : "miss";
    }
  }
  return out;
}

// The keys the first program stores while the second reads them.
inline std::vector<std::string> read_keys(int round) { return keys_of("w" + std::to_string(round)); }

inline std::vector<std::string> stored_keys() {
  std::vector<std::string> keys;
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& key : keys_of("r" + std::to_string(round))) keys.push_back(std::move(key));
  }
  return keys;
}

// The second program's part. Its lines: "failed\t..." per failed store, "read\t<key>\t<value>"
// per key after the store rounds, "seen <n>" per reading round (keys that answered the
// first's value while it stored them), "end".
inline void play_second(hcache::BaseHybridCache& cache) {
  LineChannel& first = to_test();
  for (int round = 0; round < ROUNDS; ++round) {
    wait_for_start();
    for (const auto& line : store_all(cache, "second", keys_of("r" + std::to_string(round)))) first.send(line);
  }
  for (int round = 0; round < ROUNDS; ++round) {
    wait_for_start();
    if (round == 0) {
      for (const auto& [key, value] : read_all(cache, stored_keys())) first.send("read\t" + key + "\t" + value);
    }
    // Reading the keys the first stores now, until each has answered its value, or once
    // more after the first says it has stored them all.
    const auto keys = read_keys(round);
    std::set<std::string> seen;
    bool last_pass = false;
    while (seen.size() < keys.size() && !last_pass) {
      last_pass = first.has_input();
      for (const auto& [key, value] : read_all(cache, keys)) {
        if (value == boost::json::serialize(value_of("first", key))) seen.insert(key);
      }
    }
    if (first.receive() != std::optional<std::string>("stored")) return;
    first.send("seen " + std::to_string(seen.size()));
  }
  first.send("end");
}

// The first program's part; records a failure for every broken promise.
inline void play_first(TestProgram& second, hcache::BaseHybridCache& cache) {
  std::vector<std::string> failed;
  std::map<std::string, std::string> their_reads;
  std::string seen;
  // The second program's lines until `until`; false when it ended first.
  auto take = [&](std::string_view until) {
    const std::optional<std::vector<std::string>> lines = second.lines_until(until);
    if (!lines) return false;
    for (const std::string& line : *lines) {
      if (line.starts_with("read\t")) {
        const auto tab = line.find('\t', 5);
        their_reads[line.substr(5, tab - 5)] = line.substr(tab + 1);
      } else if (line.starts_with("seen ")) {
        seen = line.substr(5);
      } else {
        failed.push_back("second: " + line);
      }
    }
    return true;
  };
  for (int round = 0; round < ROUNDS; ++round) {
    ASSERT_TRUE(take(READY_LINE)) << "the second program ended before round " << round;
    second.release();
    for (const auto& line : store_all(cache, "first", keys_of("r" + std::to_string(round)))) {
      failed.push_back("first: " + line);
    }
  }
  std::vector<std::string> seen_per_round;
  for (int round = 0; round < ROUNDS; ++round) {
    ASSERT_TRUE(take(READY_LINE)) << "the second program ended before reading round " << round;
    if (round > 0) seen_per_round.push_back(seen);
    second.release();
    for (const auto& line : store_all(cache, "first", read_keys(round))) failed.push_back("first: " + line);
    second.send("stored");
  }
  ASSERT_TRUE(take("end")) << "the second program ended before its last line";
  seen_per_round.push_back(seen);
  EXPECT_EQ(failed, std::vector<std::string>{});

  // Each key stored by both holds one of the two values, the same for both programs.
  const auto keys = stored_keys();
  const auto mine = read_all(cache, keys);
  EXPECT_EQ(their_reads, mine);
  for (const auto& key : keys) {
    const auto& value = mine.at(key);
    EXPECT_TRUE(value == boost::json::serialize(value_of("first", key)) ||
                value == boost::json::serialize(value_of("second", key)))
        << key << ": " << value;
  }
  // The second program's reads cost the first no entry.
  EXPECT_EQ(seen_per_round, std::vector<std::string>(ROUNDS, std::to_string(KEYS_PER_ROUND)));
  for (int round = 0; round < ROUNDS; ++round) {
    for (const auto& [key, value] : read_all(cache, read_keys(round))) {
      EXPECT_EQ(value, boost::json::serialize(value_of("first", key))) << key;
    }
  }
}

// Every key the two programs stored.
inline std::vector<std::string> all_keys() {
  auto keys = stored_keys();
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& key : read_keys(round)) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace tavlo_test::cache_race
