// The titles file of `pakx soundtrack --titles` and the page's album: a CSV
// in the form `pakx list --csv --long` prints (a header row naming the
// columns, one row per entry) with its column "title" filled in by the user,
// for example in a spreadsheet. Only the text's rule: the reading is the
// caller's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace libpak {

// The longest titles file read: far more than any archive's titles.
inline constexpr uint64_t kTitlesFileLimit = 64u << 20;

// Reads `text` into index -> title for an archive of `entries` entries.
// Rows without a title (or an empty one) are left out; blank lines are
// skipped; a byte order mark and CRLF line ends are fine, and the ' that
// `list --csv` puts before a title starting with = + - @ is dropped. Returns
// "" or "line N: <what is wrong>": a header row without an index or title
// column, an index that is not a number or not in the archive, an index
// given twice, a quoted field that does not end, a title that is not UTF-8.
std::string ParseTitles(std::string_view text, uint32_t entries, std::map<uint32_t, std::string>* titles);

}  // namespace libpak
