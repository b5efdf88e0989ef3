#pragma once
// Two programs create the same new keys of a file capability at the same moment: per
// round both wait at a barrier, then each starts the creates of all the round's keys at
// once. Each key must end created by exactly one of them, holding that one's content
// and metadata, with the other refused (DatastoreValueError with the store's text).
//
//   if (program_role()) { create_race::play_second(*files); return; }
//   TestProgram second("second", {...});
//   auto outcomes = create_race::play_first(second, *files);
//   EXPECT_TRUE(second.finish().passed());
//   create_race::expect_one_creator_per_key(outcomes, *files, refusal_text);

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test::create_race {

namespace caps = tavlo_datastore::core::capabilities;

inline constexpr int ROUNDS = 4;
inline constexpr int KEYS_PER_ROUND = 50;

inline std::string key_of(int round, int i) { return "r" + std::to_string(round) + "/c" + std::to_string(i); }
inline caps::FileValue content_of(const std::string& writer, const std::string& key) {
  return caps::FileValue(writer + " wrote " + key);
}

// One program's creates of one round, all started at once: a line per key, its outcome,
// the key and the error's text, tab-separated ("created", "refused": a
// DatastoreValueError, "failed": anything else).
inline std::vector<std::string> create_round(caps::BaseFileCapability& files, const std::string& writer, int round) {
  std::vector<std::string> keys;
  std::vector<tavlo_core::Task<void>> creates;
  for (int i = 0; i < KEYS_PER_ROUND; ++i) {
    keys.push_back(key_of(round, i));
    caps::CreateFileArgs args{.metadata = boost::json::object{{"writer", writer}}};
    creates.push_back(files.create(keys.back(), content_of(writer, keys.back()), std::move(args)));
  }
  auto outcomes = tavlo_core::syncify(tavlo_core::gather(std::move(creates)));
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string line = "created\t" + keys[i];
    if (const auto& error = outcomes[i].error()) {
      try {
        std::rethrow_exception(error);
      } catch (const tavlo_datastore::DatastoreValueError& e) {
        line = "refused\t" + keys[i] + "\t" + e.what();
      } catch (const std::exception& e) {
        line = "failed\t" + keys[i] + "\t" + e.what();
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The second program's part: per round a barrier, then its creates, then its lines;
// "end" after the last round.
inline void play_second(caps::BaseFileCapability& files) {
  LineChannel& first = to_test();
  for (int round = 0; round < ROUNDS; ++round) {
    wait_for_start();
    for (const auto& line : create_round(files, "second", round)) first.send(line);
  }
  first.send("end");
}

// key -> (the first program's outcome line, the second's)
using Outcomes = std::map<std::string, std::pair<std::string, std::string>>;

inline std::string outcome_key(const std::string& line) {
  const auto tab = line.find('\t');
  const auto end = line.find('\t', tab + 1);
  return line.substr(tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
}

// The first program's part; an empty map (with a failure recorded) when the second
// program ended early.
inline Outcomes play_first(TestProgram& second, caps::BaseFileCapability& files) {
  Outcomes outcomes;
  // The second program's outcome lines until `until`; false when it ended first.
  auto take = [&](std::string_view until) {
    const std::optional<std::vector<std::string>> lines = second.lines_until(until);
    if (!lines) return false;
    for (const std::string& line : *lines) outcomes[outcome_key(line)].second = line;
    return true;
  };
  for (int round = 0; round < ROUNDS; ++round) {
    if (!take(READY_LINE)) {
      ADD_FAILURE() << "the second program ended before round " << round;
      return {};
    }
    second.release();
    for (auto& line : create_round(files, "first", round)) outcomes[outcome_key(line)].first = std::move(line);
  }
  if (!take("end")) {
    ADD_FAILURE() << "the second program ended before its last outcome";
    return {};
  }
  return outcomes;
}

// Every key of every round created by exactly one program and refused to the other with
// `refusal(key)`; it holds the creator's content and metadata.
inline void expect_one_creator_per_key(const Outcomes& outcomes, caps::BaseFileCapability& files,
                                       const std::function<std::string(const std::string&)>& refusal) {
  EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(ROUNDS * KEYS_PER_ROUND));
  int both = 0;
  for (const auto& [key, lines] : outcomes) {
    SCOPED_TRACE(key);
    const auto& [mine, theirs] = lines;
    const bool first_created = mine == "created\t" + key;
    const bool second_created = theirs == "created\t" + key;
    if (first_created && second_created) {
      ++both;  // counted below: one line for all of them
      continue;
    }
    ASSERT_TRUE(first_created || second_created) << mine << "\n" << theirs;
    EXPECT_EQ(first_created ? theirs : mine, "refused\t" + key + "\t" + refusal(key));
    const std::string writer = first_created ? "first" : "second";
    EXPECT_EQ(tavlo_core::syncify(files.retrieve(key)), std::optional<caps::FileValue>(content_of(writer, key)));
    const auto document = tavlo_core::syncify(files.retrieve_metadata(key));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->at("writer"), boost::json::value(writer));
  }
  EXPECT_EQ(both, 0) << "keys whose create both programs were told succeeded, of " << outcomes.size();
}

}  // namespace tavlo_test::create_race
