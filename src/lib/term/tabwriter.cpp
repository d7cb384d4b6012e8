/*
 * Write splits incoming text at tab, vertical tab, newline and form feed into cells. Each cell's
 * bytes go to buf_, and its byte size and rune width go to lines_. An escape suspends splitting
 * until end_char_ comes and adjusts the cell's width; an escape is the kEscape byte, or with
 * FilterHTML a tag or entity. A line of one cell, a form feed or Flush ends every column block,
 * and FlushInternal then runs Format. Format finds column blocks from left to right, keeping their
 * widths on widths_, and WriteLines copies cells out of buf_ with padding into pending_. Emit
 * hands pending_ to the stream.
 */
#include "lib/term/tabwriter.h"

#include <stdexcept>

#include "lib/base/utf8.h"

namespace term {

namespace {

// Steps i by the byte length DecodeRune gives for each rune, counting one per step.
int RuneCount(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

}  // namespace

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar, unsigned flags)
    : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar), flags_(flags) {
  if (minwidth < 0 || tabwidth < 0 || padding < 0) {
    throw std::invalid_argument("tabwriter: negative minwidth, tabwidth, or padding");
  }
  // Tabs cannot pad on the left of a cell.
  if (padchar == '\t') flags_ &= ~AlignRight;
  // Reset opens the first line, so lines_ is never empty and lines_.back() in TerminateCell always
  // has a line to take.
  Reset();
}

// Drops held text and cells but leaves pending_, which only Emit clears.
void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  end_char_ = 0;
  lines_.clear();
  widths_.clear();
  AddLine();
}

void TabWriter::AddLine() { lines_.emplace_back(); }

void TabWriter::Append(std::string_view text) {
  buf_.append(text);
  cell_.size += text.size();
}

// Only bytes after pos_ are counted, so text appended over several Write calls is counted once;
// e.g. pos_ 3 with buf_ "abcdé" (6 bytes) adds the 2 runes of "dé".
void TabWriter::UpdateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

// While end_char_ is set, Write stops splitting cells and waits for that byte.
void TabWriter::StartEscape(char ch) {
  switch (ch) {
    case kEscape: end_char_ = kEscape; break;
    case '<': end_char_ = '>'; break;
    case '&': end_char_ = ';'; break;
  }
}

void TabWriter::EndEscape() {
  switch (end_char_) {
    case kEscape:
      UpdateWidth();
      // RuneCount counted each kept Escape byte as one rune; e.g. Escape, "ab", Escape counts 4,
      // and taking 2 off leaves the 2 columns of "ab".
      if ((flags_ & StripEscape) == 0) cell_.width -= 2;  // the two Escape bytes
      break;
    case '>':  // a tag takes no room
      break;
    case ';':  // an entity shows as one character
      cell_.width++;
      break;
  }
  // For tags and entities, moving pos_ past their bytes leaves them uncounted by UpdateWidth.
  pos_ = buf_.size();
  end_char_ = 0;
}

// Returns how many cells the current line now has; Write takes 1 to mean a line without tabs.
size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  auto& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void TabWriter::WritePadding(int textw, int cellw, bool use_tabs) {
  if (padchar_ == '\t' || use_tabs) {
    if (tabwidth_ == 0) return;  // tabs of no width cannot pad
    // Rounds the cell width up to a tab stop; e.g. textw 5, cellw 9 and tabwidth 8 round to 16,
    // and (11 + 7) / 8 gives 2 tabs.
    cellw = (cellw + tabwidth_ - 1) / tabwidth_ * tabwidth_;
    int n = cellw - textw;
    pending_.append(static_cast<size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
    return;
  }
  if (cellw > textw) pending_.append(static_cast<size_t>(cellw - textw), padchar_);
}

// Lines must go out in order, exactly once: pos is the buf_ offset of line0's first cell, and the
// returned offset is where the next call starts.
size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    // Leading empty cells are indentation.
    bool use_tabs = (flags_ & TabIndent) != 0;
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & Debug)) pending_ += '|';
      if (c.size == 0) {
        // An empty cell still pads to its column width, in tabs while use_tabs holds.
        if (j < widths_.size()) WritePadding(c.width, widths_[j], use_tabs);
        continue;
      }
      // The first non-empty cell ends the indentation, so later empty cells pad with padchar_.
      use_tabs = false;
      if ((flags_ & AlignRight) == 0) {
        pending_.append(buf_, pos, c.size);
        pos += c.size;
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
      } else {
        if (j < widths_.size()) WritePadding(c.width, widths_[j], false);
        pending_.append(buf_, pos, c.size);
        pos += c.size;
      }
    }
    // Only the last held line can be unfinished; its cell under way is still in cell_, not in the
    // line.
    if (i + 1 == lines_.size()) {
      // The last line held has no line end yet: give out the cell under way.
      pending_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      pending_ += '\n';
    }
  }
  return pos;
}

// Handles column widths_.size(). Each run of consecutive lines having a tab-terminated cell there
// is one block: it is measured, then formatted again one column further right. Lines outside any
// block are written as they stand.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t current = line0; current < line1; ++current) {
    // A line's last cell is not tab-terminated and belongs to no column.
    if (column + 1 >= lines_[current].size()) continue;

    // This line opens a block in `column`: write what precedes it.
    pos = WriteLines(pos, line0, current);
    line0 = current;

    // E.g. cells of 3 and 7 runes with padding 1 and minwidth 0 give a width of 8.
    int width = minwidth_;
    bool discardable = true;
    for (; current < line1; ++current) {
      const auto& line = lines_[current];
      if (column + 1 >= line.size()) break;
      const Cell& c = line[column];
      if (int w = c.width + padding_; w > width) width = w;
      // A cell ended by '\t' keeps the column even when empty; only empty cells ended by '\v' are
      // discardable.
      if (c.width > 0 || c.htab) discardable = false;
    }
    if (discardable && (flags_ & DiscardEmptyColumns)) width = 0;

    // The block's columns further right are formatted knowing this width.
    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    // The inner Format wrote up to current, so the outer loop carries on from there.
    line0 = current;
  }
  return WriteLines(pos, line0, line1);
}

void TabWriter::FlushInternal() {
  // An empty cell under way adds no cell, so an unterminated empty last line writes nothing.
  if (cell_.size > 0) {
    if (end_char_ != 0) EndEscape();  // an escape left open ends here
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
}

// pending_ is cleared even when the stream fails, so a failed write is reported once.
base::Result<void> TabWriter::Emit() {
  if (pending_.empty()) return {};
  out_.write(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
  if (!out_) return base::Fail("tabwriter: writing output failed");
  return {};
}

base::Result<void> TabWriter::Write(std::string_view text) {
  size_t n = 0;
  // n marks where text not yet appended to buf_ starts; moving it past a byte keeps that byte out
  // of the cell.
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (end_char_ == 0) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          size_t ncells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            // A line of one cell ends every column block, so what is held can
            // be written; a form feed always ends them.
            if (ch == '\f' || ncells == 1) {
              FlushInternal();
              if (ch == '\f' && (flags_ & Debug)) pending_ += "---\n";
            }
          }
          break;
        }
        case kEscape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          // The opening Escape stays in the cell's bytes unless StripEscape, which moves n past
          // it.
          n = i;
          if (flags_ & StripEscape) n++;
          StartEscape(kEscape);
          break;
        case '<':
        case '&':
          if (flags_ & FilterHTML) {
            Append(text.substr(n, i - n));
            UpdateWidth();
            n = i;
            StartEscape(ch);
          }
          break;
        default: break;
      }
    } else if (ch == end_char_) {
      size_t j = i + 1;
      // With StripEscape the closing Escape is left out as well, by appending only up to it.
      if (ch == kEscape && (flags_ & StripEscape)) j = i;
      Append(text.substr(n, j - n));
      n = i + 1;
      EndEscape();
    }
  }
  // The rest joins the cell under way; UpdateWidth or EndEscape counts its width later.
  Append(text.substr(n));
  return Emit();
}

base::Result<void> TabWriter::Flush() {
  FlushInternal();
  return Emit();
}

}  // namespace term
