#pragma once
// Fuzzy word matching, and the library's one Levenshtein distance.
//
// The distance counts insertions, deletions and substitutions of code points. It is
// computed bit-parallel (Myers/Hyyro: one machine word per 64 characters of the
// pattern, so O(ceil(m/64) * n)); when a maximum distance is known only the blocks
// inside the diagonal band of that width are computed.
//
//   levenshtein_distance("kitten", "sitting")                 // 3
//   levenshtein_distance_within("kitten", "sitting", 2)       // nullopt: more than 2
//   LevenshteinPattern p(U"query");  p.distance(U"quarry");   // one pattern, many texts

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo_datastore::utils {

// Levenshtein distance between two UTF-8 texts, in code points.
std::size_t levenshtein_distance(std::string_view a, std::string_view b);
std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b);

// The distance when it is at most `max`, nullopt otherwise.
std::optional<std::size_t> levenshtein_distance_within(std::string_view a, std::string_view b, std::size_t max);
std::optional<std::size_t> levenshtein_distance_within(std::u32string_view a, std::u32string_view b,
                                                       std::size_t max);

// A pattern prepared once for distances against many texts.
class LevenshteinPattern {
 public:
  explicit LevenshteinPattern(std::u32string_view pattern);

  std::size_t size() const noexcept { return length_; }
  std::size_t distance(std::u32string_view text) const;
  // The distance when it is at most `max`, nullopt otherwise.
  std::optional<std::size_t> distance_within(std::u32string_view text, std::size_t max) const;

 private:
  // Bit masks of the pattern positions holding a character: `words_` masks per
  // character, direct for code points below 256, hashed (open addressing) above.
  const std::uint64_t* masks(char32_t c) const noexcept;

  std::size_t length_ = 0;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> low_;       // 256 * words_
  std::vector<char32_t> keys_;           // hash slots; EMPTY_KEY when free
  std::vector<std::uint64_t> high_;      // keys_.size() * words_
  std::vector<std::uint64_t> zero_;      // words_ zero masks
  unsigned shift_ = 64;
};

// The smallest edit distance between the lower-cased query text and any run of
// consecutive content words as long (in words) as the query, the words of a run
// joined by one space. `query_words` (taken unchanged when given) fixes the run
// length; without it the query's own words do. +infinity when the query has no words
// or the content has fewer words than the query.
double compute_sliding_window_levenshtein_distance(std::string_view query, std::string_view content,
                                                   const std::optional<std::vector<std::string>>& query_words =
                                                       std::nullopt);

namespace detail {
// The lower-cased text's maximal runs of word characters (letters and numbers of any
// script, and "_"), in order.
std::vector<std::string> extract_words(std::string_view text);
}  // namespace detail

}  // namespace tavlo_datastore::utils
