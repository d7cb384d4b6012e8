/*
 * Lays out a header and rows of text cells as left-aligned columns separated by blanks, measuring
 * text in terminal columns rather than bytes. Each cell is split at newlines and, for row cells,
 * wrapped greedily at blanks into physical lines. Column widths are then taken over every line,
 * and each logical row prints as many lines as its tallest cell. The whole table is built in one
 * string before it is written.
 */
#include "runtime/component/output_table.h"

#include <algorithm>
#include <ostream>

#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace runtime::component {
namespace {

// Returns 0 for NUL, the listed combining-mark ranges, U+200B and U+200D, and 2 for the listed
// wide ranges. Everything else counts 1, control characters included.
int RuneWidth(int32_t r) {
  if (r == 0) return 0;
  if ((r >= 0x0300 && r <= 0x036F) || (r >= 0x1AB0 && r <= 0x1AFF) || (r >= 0x1DC0 && r <= 0x1DFF) ||
      (r >= 0x20D0 && r <= 0x20FF) || (r >= 0xFE20 && r <= 0xFE2F) || r == 0x200B || r == 0x200D)
    return 0;
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) || (r >= 0x3041 && r <= 0x33FF) ||
      (r >= 0x3400 && r <= 0x4DBF) || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) ||
      (r >= 0xFF00 && r <= 0xFF60) || (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
      (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD))
    return 2;
  return 1;
}

// Greedy fill at blanks; a single word wider than the limit stays whole so
// that names and paths can still be copied from the terminal.
std::vector<std::string> WrapLine(std::string_view line, size_t limit) {
  // A line that fits is returned unchanged, with its own spacing. Otherwise the pieces from
  // base::Fields are rejoined with single blanks, so runs of blanks collapse.
  if (DisplayWidth(line) <= limit) return {std::string(line)};
  std::vector<std::string> out;
  std::string current;
  size_t current_width = 0;
  for (const std::string& word : base::Fields(line)) {
    size_t w = DisplayWidth(word);
    // With limit 10 and words alpha, beta, gamma: 5+1+4=10 is not over the limit, so the first
    // line is "alpha beta"; 10+1+5=16 is, so "gamma" starts a new line. The empty-current check
    // lets an oversized first word stand alone.
    if (!current.empty() && current_width + 1 + w > limit) {
      out.push_back(std::move(current));
      current.clear();
      current_width = 0;
    }
    if (!current.empty()) {
      current += ' ';
      current_width++;
    }
    current += word;
    current_width += w;
  }
  // A line wider than the limit that yields no words, such as one made only of blanks, still
  // produces one empty line, so the cell keeps its height.
  if (!current.empty() || out.empty()) out.push_back(std::move(current));
  return out;
}

// Explicit newlines always start a new line; a limit of 0 turns wrapping off.
std::vector<std::string> CellLines(std::string_view cell, size_t limit) {
  std::vector<std::string> lines;
  for (const std::string& part : base::Split(cell, "\n")) {
    if (limit == 0) {
      lines.push_back(part);
      continue;
    }
    for (auto& l : WrapLine(part, limit)) lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace

// Steps through the text by the byte length that base::DecodeRune reports for each rune and adds
// up the rune widths.
size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::DecodeRune(s, i);
    width += static_cast<size_t>(RuneWidth(r));
    i += n;
  }
  return width;
}

void RenderTable(std::ostream& out, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows, const TableStyle& style) {
  const size_t columns = header.size();
  if (columns == 0) return;

  // Each logical row becomes one or more physical lines of cell lines.
  std::vector<std::vector<std::vector<std::string>>> table;
  // The header row comes first. It is split at newlines but never wrapped, so it can be wider than
  // max_cell_width and still sets the column width.
  table.push_back({});
  for (const auto& h : header) table.back().push_back(base::Split(h, "\n"));
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> cells;
    for (size_t c = 0; c < columns; ++c)
      cells.push_back(c < row.size() ? CellLines(row[c], style.max_cell_width) : std::vector<std::string>{""});
    table.push_back(std::move(cells));
  }

  // Each width is the widest physical line in that column, across the header and every row.
  std::vector<size_t> widths(columns, 0);
  for (const auto& row : table)
    for (size_t c = 0; c < columns; ++c)
      for (const auto& line : row[c]) widths[c] = std::max(widths[c], DisplayWidth(line));

  std::string text;
  for (const auto& row : table) {
    size_t height = 0;
    // Cells shorter than the row's tallest cell are padded with empty lines at the next step.
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      // A blank border, then each cell padded by a blank on both sides.
      std::string line = " ";
      for (size_t c = 0; c < columns; ++c) {
        const std::string& part = l < row[c].size() ? row[c][l] : std::string();
        line += ' ';
        line += part;
        // Each column takes its width plus two blanks. With widths {4,3} and cells "ab", "xyz",
        // the line is "  ab    xyz" once trailing blanks are stripped.
        line.append(widths[c] - DisplayWidth(part) + 1, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // Because trailing blanks are stripped, a row whose last cells are empty ends early rather
      // than padding to full width.
      text += line;
      text += '\n';
    }
  }
  out << text;
}

}  // namespace runtime::component
