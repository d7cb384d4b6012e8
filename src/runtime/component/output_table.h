// A plain aligned table: header and rows left-aligned in columns separated by
// blanks, no ruling lines, long cells wrapped at blanks.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::component {

struct TableStyle {
  size_t max_cell_width = 82;  // row cells wider than this wrap; headers never do
};

// Missing cells of short rows are blank; cells beyond the header are ignored.
void RenderTable(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows, const TableStyle& style);

// Columns a text takes on a terminal: wide East Asian characters count two,
// combining marks none.
size_t DisplayWidth(std::string_view s);

}  // namespace runtime::component
