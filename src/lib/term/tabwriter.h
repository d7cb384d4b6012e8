// A filter that aligns tab-separated cells into columns: a cell is text
// terminated by a tab; the tab-terminated cells of one column in consecutive
// lines form a column block whose width is that of its widest cell plus the
// padding, and at least the minimum width. The text after a line's last tab
// belongs to no column.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace term {

class TabWriter {
 public:
  enum Flag : unsigned {
    // Text between '<' and '>' has no width, an entity "&...;" one column.
    FilterHTML = 1u << 0,
    // Escape characters are dropped from the output.
    StripEscape = 1u << 1,
    // Cells are padded on their left.
    AlignRight = 1u << 2,
    // Columns made only of empty cells terminated by '\v' take no space.
    DiscardEmptyColumns = 1u << 3,
    // Leading empty cells are padded with tabs whatever the pad character.
    TabIndent = 1u << 4,
    // A '|' between columns, and a "---" line after each form feed.
    Debug = 1u << 5,
  };

  // Brackets text that is taken as one cell content, tabs and newlines
  // included, each rune counting one column (0xff is never part of UTF-8).
  static constexpr char kEscape = '\xff';

  // Widths are counted in runes. With '\t' as the pad character cells are
  // padded with tabs of `tabwidth` columns and always aligned left.
  // Negative sizes are a programming error (std::invalid_argument).
  TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags);

  // Takes text in any pieces. Lines are held until their column block ends
  // (a line without tabs, a form feed, or Flush).
  base::Result<void> Write(std::string_view text);

  // Writes everything held; an unterminated last line is written as it is.
  base::Result<void> Flush();

 private:
  struct Cell {
    size_t size = 0;    // bytes
    int width = 0;      // runes, escapes and tags excepted
    bool htab = false;  // ended by '\t' rather than '\v'
  };

  void Reset();
  void AddLine();
  void Append(std::string_view text);
  void UpdateWidth();
  void StartEscape(char ch);
  void EndEscape();
  size_t TerminateCell(bool htab);
  void FlushInternal();
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int textw, int cellw, bool use_tabs);
  base::Result<void> Emit();

  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;
  unsigned flags_;

  std::string buf_;    // cell text without separators
  size_t pos_ = 0;     // buf_ counted into cell_.width up to here
  Cell cell_;          // the cell being read
  char end_char_ = 0;  // the byte that ends the escape under way, or 0
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;  // widths of the enclosing column blocks
  std::string pending_;      // formatted output not yet given to out_
};

}  // namespace term
