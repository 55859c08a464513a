/*
 * Compares file names by spelling. NearestName tries the whole name, then the stem, then the
 * smallest edit distance between stems; the first candidate wins a tie.
 */
#include "pakx/libpak_names.h"  // libpak's names, unqualified
#include "pakx/convert_stems.h"

#include <algorithm>

namespace pakx {

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row of the distance table is enough: `diagonal` saves the cell up and to the left before
    // it is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string Stem(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string NearestName(const std::string& name, const std::vector<std::string>& candidates) {
  const std::string lower = Lower(name), stem = Lower(Stem(name));
  for (const std::string& c : candidates)
    if (Lower(c) == lower) return c;
  for (const std::string& c : candidates)
    if (Lower(Stem(c)) == stem) return c;
  std::string best;
  // One more than the largest distance accepted: a 5-byte stem gives 1 + 1 = 2, so one edit
  // passes; from 8 bytes on, two do.
  std::size_t bestDistance = std::max<std::size_t>(1, std::min<std::size_t>(2, stem.size() / 4)) + 1;
  for (const std::string& c : candidates) {
    const std::size_t d = EditDistance(stem, Lower(Stem(c)));
    if (d < bestDistance) best = c, bestDistance = d;
  }
  return best;
}

}  // namespace pakx
