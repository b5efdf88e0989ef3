#include "tavlo_datastore/utils/fuzzy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::utils {

namespace {

constexpr std::size_t WORD = 64;
constexpr char32_t EMPTY_KEY = 0xFFFFFFFFu;  // not a code point

std::uint32_t hash_code_point(char32_t c) { return static_cast<std::uint32_t>(c) * 2654435761u; }

// Masks of a pattern of at most 64 characters. One table per thread is reused: load()
// sets the pattern's entries and unload() clears exactly those, so a short pattern
// costs no table initialisation.
class SmallMasks {
 public:
  SmallMasks() {
    std::memset(low_, 0, sizeof(low_));
    std::fill(std::begin(keys_), std::end(keys_), EMPTY_KEY);
    std::memset(high_, 0, sizeof(high_));
  }

  void load(std::u32string_view pattern) noexcept {
    std::uint64_t bit = 1;
    for (char32_t c : pattern) {
      if (c < 256) {
        low_[c] |= bit;
      } else {
        high_[slot(c)] |= bit;
      }
      bit <<= 1;
    }
  }

  void unload(std::u32string_view pattern) noexcept {
    for (char32_t c : pattern) {
      if (c < 256) low_[c] = 0;
    }
    for (std::size_t i = 0; i < used_count_; ++i) {
      keys_[used_[i]] = EMPTY_KEY;
      high_[used_[i]] = 0;
    }
    used_count_ = 0;
  }

  std::uint64_t get(char32_t c) const noexcept {
    if (c < 256) return low_[c];
    std::uint32_t i = hash_code_point(c) >> 25;
    while (keys_[i] != EMPTY_KEY) {
      if (keys_[i] == c) return high_[i];
      i = (i + 1) & 127u;
    }
    return 0;
  }

 private:
  std::size_t slot(char32_t c) noexcept {
    std::uint32_t i = hash_code_point(c) >> 25;
    while (keys_[i] != EMPTY_KEY && keys_[i] != c) i = (i + 1) & 127u;
    if (keys_[i] == EMPTY_KEY) {
      keys_[i] = c;
      used_[used_count_++] = static_cast<std::uint8_t>(i);
    }
    return i;
  }

  std::uint64_t low_[256];
  char32_t keys_[128];
  std::uint64_t high_[128];
  std::uint8_t used_[64] = {};
  std::size_t used_count_ = 0;
};

// Loads a pattern into this thread's table for the lifetime of the guard.
class LoadedMasks {
 public:
  explicit LoadedMasks(std::u32string_view pattern) : table_(table()), pattern_(pattern) { table_.load(pattern); }
  ~LoadedMasks() { table_.unload(pattern_); }
  LoadedMasks(const LoadedMasks&) = delete;
  LoadedMasks& operator=(const LoadedMasks&) = delete;

  std::uint64_t get(char32_t c) const noexcept { return table_.get(c); }

 private:
  static SmallMasks& table() {
    thread_local SmallMasks masks;
    return masks;
  }
  SmallMasks& table_;
  std::u32string_view pattern_;
};

// Hyyro's bit-parallel edit distance for a pattern of 1..64 characters.
template <class Get>
std::size_t single_word(const Get& get, std::size_t m, std::u32string_view text) {
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  const std::uint64_t last = std::uint64_t{1} << (m - 1);
  std::size_t score = m;
  for (char32_t c : text) {
    const std::uint64_t x = get(c);
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    score += (hp & last) ? 1 : 0;
    score -= (hn & last) ? 1 : 0;
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return score;
}

// One column step of one 64-row block. `hp_carry`/`hn_carry` hold the horizontal
// delta entering the block from below and receive the delta leaving it at `top`.
inline void advance_block(std::uint64_t pm, std::uint64_t& vp, std::uint64_t& vn, std::uint64_t top,
                          std::uint64_t& hp_carry, std::uint64_t& hn_carry) {
  const std::uint64_t x = pm | hn_carry;
  const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
  std::uint64_t hp = vn | ~(d0 | vp);
  std::uint64_t hn = d0 & vp;
  const std::uint64_t hp_out = (hp & top) ? 1 : 0;
  const std::uint64_t hn_out = (hn & top) ? 1 : 0;
  hp = (hp << 1) | hp_carry;
  hn = (hn << 1) | hn_carry;
  vp = hn | ~(d0 | hp);
  vn = hp & d0;
  hp_carry = hp_out;
  hn_carry = hn_out;
}

// Blocked variant for patterns of any length; with `max`, only the blocks that meet
// the diagonal band |row - column| <= max are computed (cells outside it exceed max,
// and an optimal path of cost <= max never leaves it). A block that enters the band
// starts from the upper bound "one more per row" above the block below it; blocks
// that leave the band are frozen and the block above them sees "+1 per column".
// Both stand-ins only over-estimate cells outside the band.
template <class Get>
std::optional<std::size_t> blocked(const Get& get, std::size_t m, std::size_t words, std::u32string_view text,
                                   std::optional<std::size_t> max) {
  struct Column {
    std::uint64_t vp = ~std::uint64_t{0};
    std::uint64_t vn = 0;
  };
  constexpr std::uint64_t HIGH = std::uint64_t{1} << 63;
  const std::size_t n = text.size();
  const std::uint64_t last_top = std::uint64_t{1} << ((m - 1) % WORD);
  std::vector<Column> cols(words);

  if (!max) {
    std::size_t score = m;
    for (char32_t c : text) {
      const std::uint64_t* pm = get(c);
      std::uint64_t hp_carry = 1;
      std::uint64_t hn_carry = 0;
      for (std::size_t w = 0; w + 1 < words; ++w) advance_block(pm[w], cols[w].vp, cols[w].vn, HIGH, hp_carry, hn_carry);
      advance_block(pm[words - 1], cols[words - 1].vp, cols[words - 1].vn, last_top, hp_carry, hn_carry);
      score = score + hp_carry - hn_carry;
    }
    return score;
  }

  // scores[w]: the value in the top row of block w, for the blocks computed so far.
  std::vector<std::size_t> scores(words);
  auto top_row = [&](std::size_t w) { return std::min((w + 1) * WORD, m); };
  for (std::size_t w = 0; w < words; ++w) scores[w] = top_row(w);
  const std::size_t k = *max;
  auto last_of = [&](std::size_t j) { return std::min(words - 1, (j + k - 1) / WORD); };
  auto first_of = [&](std::size_t j) { return j > k ? std::min(words - 1, (j - k - 1) / WORD) : 0; };

  std::size_t last = k == 0 ? 0 : std::min(words - 1, (k - 1) / WORD);
  for (std::size_t j = 1; j <= n; ++j) {
    const std::size_t new_last = last_of(j);
    for (std::size_t w = last + 1; w <= new_last; ++w) {
      cols[w] = Column{};
      scores[w] = scores[w - 1] + (top_row(w) - w * WORD);
    }
    last = std::max(last, new_last);
    const std::size_t first = first_of(j);
    const std::uint64_t* pm = get(text[j - 1]);
    std::uint64_t hp_carry = 1;
    std::uint64_t hn_carry = 0;
    for (std::size_t w = first; w <= last; ++w) {
      advance_block(pm[w], cols[w].vp, cols[w].vn, w + 1 < words ? HIGH : last_top, hp_carry, hn_carry);
      scores[w] = scores[w] + hp_carry - hn_carry;
    }
  }
  const std::size_t dist = scores[words - 1];
  if (dist > k) return std::nullopt;
  return dist;
}

// The shared tails of both texts do not change the distance.
void trim_common_affixes(std::u32string_view& a, std::u32string_view& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  a.remove_prefix(prefix);
  b.remove_prefix(prefix);
  std::size_t suffix = 0;
  while (suffix < a.size() && suffix < b.size() && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  a.remove_suffix(suffix);
  b.remove_suffix(suffix);
}

std::size_t abs_diff(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

std::optional<std::size_t> distance_impl(std::u32string_view a, std::u32string_view b,
                                         std::optional<std::size_t> max) {
  if (max && abs_diff(a.size(), b.size()) > *max) return std::nullopt;
  trim_common_affixes(a, b);
  if (a.size() > b.size()) std::swap(a, b);  // the pattern is the shorter text
  std::optional<std::size_t> dist;
  if (a.empty()) {
    dist = b.size();
  } else if (max && *max == 0) {
    return std::nullopt;  // a non-empty difference remains
  } else if (a.size() <= WORD) {
    const LoadedMasks masks(a);
    dist = single_word([&](char32_t c) { return masks.get(c); }, a.size(), b);
  } else {
    LevenshteinPattern pattern(a);
    return max ? pattern.distance_within(b, *max) : std::optional<std::size_t>(pattern.distance(b));
  }
  if (max && *dist > *max) return std::nullopt;
  return dist;
}

}  // namespace

// ---- LevenshteinPattern ---------------------------------------------------------------

LevenshteinPattern::LevenshteinPattern(std::u32string_view pattern)
    : length_(pattern.size()), words_((pattern.size() + WORD - 1) / WORD) {
  if (words_ == 0) return;
  low_.assign(256 * words_, 0);
  zero_.assign(words_, 0);
  std::vector<char32_t> distinct;
  for (char32_t c : pattern) {
    if (c >= 256) distinct.push_back(c);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::size_t slots = 8;
  shift_ = 61;
  while (slots < 2 * distinct.size()) {
    slots *= 2;
    --shift_;
  }
  keys_.assign(slots, EMPTY_KEY);
  high_.assign(slots * words_, 0);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char32_t c = pattern[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % WORD);
    const std::size_t w = i / WORD;
    if (c < 256) {
      low_[c * words_ + w] |= bit;
      continue;
    }
    std::size_t s = (std::uint64_t{hash_code_point(c)} << 32) >> shift_;
    while (keys_[s] != EMPTY_KEY && keys_[s] != c) s = (s + 1) & (slots - 1);
    keys_[s] = c;
    high_[s * words_ + w] |= bit;
  }
}

const std::uint64_t* LevenshteinPattern::masks(char32_t c) const noexcept {
  if (c < 256) return &low_[c * words_];
  const std::size_t mask = keys_.size() - 1;
  std::size_t s = (std::uint64_t{hash_code_point(c)} << 32) >> shift_;
  while (keys_[s] != EMPTY_KEY) {
    if (keys_[s] == c) return &high_[s * words_];
    s = (s + 1) & mask;
  }
  return zero_.data();
}

std::size_t LevenshteinPattern::distance(std::u32string_view text) const {
  if (length_ == 0) return text.size();
  if (text.empty()) return length_;
  if (words_ == 1) return single_word([&](char32_t c) { return *masks(c); }, length_, text);
  return *blocked([&](char32_t c) { return masks(c); }, length_, words_, text, std::nullopt);
}

std::optional<std::size_t> LevenshteinPattern::distance_within(std::u32string_view text, std::size_t max) const {
  if (abs_diff(length_, text.size()) > max) return std::nullopt;
  // No distance exceeds the longer length: such a maximum bounds nothing.
  if (max >= std::max(length_, text.size())) return distance(text);
  std::size_t dist = 0;
  if (length_ == 0 || text.empty()) {
    dist = std::max(length_, text.size());
  } else if (words_ == 1) {
    dist = single_word([&](char32_t c) { return *masks(c); }, length_, text);
  } else if (max == 0) {
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
      if (!(masks(text[i])[i / WORD] & (std::uint64_t{1} << (i % WORD)))) return std::nullopt;
    }
    return 0;
  } else {
    return blocked([&](char32_t c) { return masks(c); }, length_, words_, text, max);
  }
  if (dist > max) return std::nullopt;
  return dist;
}

// ---- free functions -----------------------------------------------------------------------

std::size_t levenshtein_distance(std::u32string_view a, std::u32string_view b) {
  return *distance_impl(a, b, std::nullopt);
}

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
  const std::u32string ua = internal::utf8_to_u32(a);
  const std::u32string ub = internal::utf8_to_u32(b);
  return levenshtein_distance(std::u32string_view(ua), std::u32string_view(ub));
}

std::optional<std::size_t> levenshtein_distance_within(std::u32string_view a, std::u32string_view b,
                                                       std::size_t max) {
  return distance_impl(a, b, max);
}

std::optional<std::size_t> levenshtein_distance_within(std::string_view a, std::string_view b, std::size_t max) {
  const std::u32string ua = internal::utf8_to_u32(a);
  const std::u32string ub = internal::utf8_to_u32(b);
  return levenshtein_distance_within(std::u32string_view(ua), std::u32string_view(ub), max);
}

// ---- sliding window ------------------------------------------------------------------------

namespace detail {

std::vector<std::string> extract_words(std::string_view text) { return internal::find_words(internal::py_lower(text)); }

}  // namespace detail

double compute_sliding_window_levenshtein_distance(std::string_view query, std::string_view content,
                                                   const std::optional<std::vector<std::string>>& query_words) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  const std::string lowered_query = internal::py_lower(query);
  const std::size_t m = query_words ? query_words->size() : internal::find_words(lowered_query).size();
  if (m == 0) return INF;
  const std::vector<std::string> words = detail::extract_words(content);
  if (words.size() < m) return INF;

  const LevenshteinPattern pattern(internal::utf8_to_u32(lowered_query));
  std::vector<std::u32string> wide;
  wide.reserve(words.size());
  for (const auto& w : words) wide.push_back(internal::utf8_to_u32(w));

  std::size_t best = std::numeric_limits<std::size_t>::max();
  std::u32string window;
  for (std::size_t i = 0; i + m <= wide.size() && best > 0; ++i) {
    window.clear();
    for (std::size_t j = i; j < i + m; ++j) {
      if (j > i) window.push_back(U' ');
      window += wide[j];
    }
    // Once a minimum is known a window only matters when it is closer, so the banded
    // distance gives the same minimum; nothing is closer than 0.
    if (best == std::numeric_limits<std::size_t>::max()) {
      best = pattern.distance(window);
    } else if (auto d = pattern.distance_within(window, best - 1)) {
      best = *d;
    }
  }
  return static_cast<double>(best);
}

}  // namespace tavlo_datastore::utils
