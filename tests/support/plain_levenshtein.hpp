#pragma once
// The textbook Levenshtein dynamic programme, one row at a time: the reference the
// fuzzy matcher's tests check against and its benchmark measures against.

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavlo_test {

inline std::size_t plain_levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace tavlo_test
