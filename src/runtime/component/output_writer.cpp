/*
 * Collects rows of JSON values against a list of column keys and renders them, when Render is
 * called, in the format named at construction. The table and list-table formats print the text
 * that FormatCell gives for each cell. JSON and YAML turn each row into an object keyed by
 * normalised key names. Options run once, right after construction; auto-stringify converts cells
 * inside AddRow, so it affects every format. Rendering changes keys_ (normalising them, or
 * dropping dynamic columns), so a second Render sees the changed state.
 */
#include "runtime/component/output_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "lib/base/casemap.h"
#include "lib/base/utf8.h"
#include "runtime/component/output_table.h"
#include "runtime/component/output_yaml.h"

namespace runtime::component {

namespace {

// The fewest digits that read back as `d`, in exponent form ("1e+06",
// "1.5e-05": a sign and at least two exponent digits) when the exponent is
// below -4 or at least 6, else as a plain decimal; "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // With no precision given, std::to_chars writes the shortest digits that read back exactly, such
  // as "1.2345e+05". The text is then rebuilt from its digit string and exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string sci(buf, end);  // "-1.2345e+05"
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // The exponent text after 'e' carries its sign, so "e-05" parses to -5.
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // At least two exponent digits: 1e-5 becomes "1e-05" and 1e6 becomes "1e+06".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // For exponent -4 and digits "15" this gives "0.00015".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  // With digits "15" and exponent 2 the result is "150"; with digits "12345" it is "123.45". Zero
  // arrives as "0e+00" and becomes "0".
  if (digits.size() <= int_len) {
    out += digits + std::string(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len) + "." + digits.substr(int_len);
  }
  return out;
}

// The first number JSON cannot carry, if any.
const json::Value* FindNonFinite(const json::Value& v) {
  switch (v.type()) {
    // Only doubles can be NaN or infinite; integers never match. The search is depth-first, in
    // array order and then in object member order.
    case json::Value::Type::kDouble: return std::isfinite(v.AsDouble()) ? nullptr : &v;
    case json::Value::Type::kArray:
      for (const auto& e : v.AsArray())
        if (auto* bad = FindNonFinite(e)) return bad;
      return nullptr;
    case json::Value::Type::kObject:
      for (const auto& [k, e] : v.AsObject().Members())
        if (auto* bad = FindNonFinite(e)) return bad;
      return nullptr;
    default: return nullptr;
  }
}

// "Display Name" becomes "display_name"; only the ASCII blank is replaced.
std::string NormalizeKey(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == ' ') c = '_';
  return base::ToLower(out);
}

// Counts decoded runes, not terminal columns, so a wide character counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += base::DecodeRune(s, i).second;
  return n;
}

}  // namespace

// Recurses into lists and records. Object keys are dropped, so {"a":1,"b":[2,3]} prints as "{1 [2
// 3]}".
std::string FormatCell(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::kNull: return "<nil>";
    case json::Value::Type::kBool: return v.AsBool() ? "true" : "false";
    case json::Value::Type::kInt: return std::to_string(v.AsInt());
    case json::Value::Type::kUint: return std::to_string(v.AsUint());
    case json::Value::Type::kDouble: return FormatFloatG(v.AsDouble());
    case json::Value::Type::kString: return v.AsString();
    case json::Value::Type::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        out += FormatCell(e);
      }
      return out + "]";
    }
    case json::Value::Type::kObject: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.AsObject().Members()) {
        if (!first) out += ' ';
        first = false;
        out += FormatCell(e);
      }
      return out + "}";
    }
  }
  return "";
}

using Row = std::vector<json::Value>;

// keys_ and each row in values_ have independent lengths. Every renderer pairs them by index and
// tolerates a mismatch either way.
class outputwriter final : public OutputWriter {
 public:
  outputwriter(std::ostream& out, OutputType format, std::vector<std::string> keys)
      : out_(out), keys_(std::move(keys)), output_format_(std::move(format)) {}

  void AddRow(std::vector<json::Value> cells) override {
    // Once stringified, a null cell is the non-empty text "<nil>" and numbers become strings in
    // the JSON and YAML output as well.
    if (auto_stringify_fields_) stringify(cells);
    values_.push_back(std::move(cells));
  }
  // Replaces any earlier list rather than adding to it.
  void MarkDynamicKeys(std::vector<std::string> keys) override { dynamic_keys_ = std::move(keys); }
  void SetKeys(std::vector<std::string> keys) override { keys_ = std::move(keys); }

  void Render() override {
    // Exact, case-sensitive comparison; "JSON" falls through to the table.
    if (output_format_ == kJSONOutputType) {
      renderJSON();
    } else if (output_format_ == kYAMLOutputType) {
      renderYAML();
    } else if (output_format_ == kListTableOutputType) {
      renderListTable();
    } else {
      renderTable();
    }
  }

  void applyOptions(const std::vector<OutputWriterOption>& options) {
    // Empty function objects are skipped.
    for (const auto& option : options)
      if (option) option(*this);
  }

  void setAutoStringifyFields(bool on) { auto_stringify_fields_ = on; }

 private:
  static void stringify(Row& row) {
    for (auto& cell : row) cell = json::Value(FormatCell(cell));
  }

  // Keys are normalised in place, so later renderings see them normalised too.
  json::Array dataStruct() {
    for (auto& key : keys_) key = NormalizeKey(key);
    json::Array rows;
    for (const Row& row : values_) {
      std::map<std::string, json::Value> cells;  // ascending byte order, later duplicate wins
      // Cells past the keys are dropped, and keys past a short row are left out of that row's
      // object. If two keys normalise to the same name, the later column's value wins.
      for (size_t i = 0; i < keys_.size() && i < row.size(); ++i) cells[keys_[i]] = row[i];
      json::Object obj;
      // Members are set in ascending key order, not in column order.
      for (auto& [k, v] : cells) obj.Set(k, std::move(v));
      rows.emplace_back(std::move(obj));
    }
    return rows;
  }

  void renderJSON() {
    json::Value rows(dataStruct());
    // A single NaN or infinity anywhere means only this message is written, such as "json:
    // unsupported value: +Inf", with no newline and no rows.
    if (const json::Value* bad = FindNonFinite(rows)) {
      out_ << "json: unsupported value: " << FormatFloatG(bad->AsDouble());
      return;
    }
    out_ << json::MarshalIndent(rows, "", "  ");
  }

  void renderYAML() { out_ << MarshalYAML(json::Value(dataStruct())); }

  void renderListTable() {
    size_t width = 0;
    // The label column is the longest key's byte length plus two, and at least 10. For keys "id"
    // and "status" that is max(8, 10) = 10. Keys are shown as they stand, which is normalised only
    // if an earlier JSON or YAML Render ran.
    for (const auto& key : keys_) width = std::max(width, key.size());
    width = std::max<size_t>(width + 2, 10);
    for (size_t i = 0; i < keys_.size(); ++i) {
      std::string label = keys_[i] + ":";
      size_t runes = RuneCount(label);
      if (runes < width) label.append(width - runes, ' ');
      std::string joined;
      bool first = true;
      for (const Row& row : values_) {
        // One output line per key, joining that column's value from every row with ", ". Rows too
        // short to have the column are skipped.
        if (i >= row.size()) continue;
        if (!first) joined += ", ";
        first = false;
        joined += FormatCell(row[i]);
      }
      out_ << "  " << label << "   " << joined << "\n";
    }
  }

  // Missing cells of short rows count as empty.
  bool allEmptyColumn(size_t column) const {
    // Null, numbers and other non-string cells count as non-empty, so they keep a dynamic column.
    for (const Row& row : values_) {
      if (column >= row.size()) continue;
      const json::Value& cell = row[column];
      if (!cell.IsString() || !cell.AsString().empty()) return false;
    }
    return true;
  }

  void filterDynamicColumns() {
    std::vector<size_t> kept;
    for (size_t i = 0; i < keys_.size(); ++i) {
      // Matching is exact against keys_ as they stand at render time.
      bool dynamic = std::find(dynamic_keys_.begin(), dynamic_keys_.end(), keys_[i]) != dynamic_keys_.end();
      if (!dynamic || !allEmptyColumn(i)) kept.push_back(i);
    }
    std::vector<std::string> keys;
    for (size_t i : kept) keys.push_back(keys_[i]);
    std::vector<Row> rows;
    for (const Row& row : values_) {
      Row r;
      for (size_t i : kept) {
        // kept is ascending, so once an index is past the row's end, every later one is too.
        if (i >= row.size()) break;
        r.push_back(row[i]);
      }
      rows.push_back(std::move(r));
    }
    // Filtering overwrites the stored keys and rows, so dropped columns are gone for any later
    // Render.
    keys_ = std::move(keys);
    values_ = std::move(rows);
  }

  void renderTable() {
    filterDynamicColumns();
    std::vector<std::string> header;
    for (const auto& key : keys_) header.push_back(base::ToUpper(key));
    std::vector<std::vector<std::string>> rows;
    for (const Row& row : values_) {
      std::vector<std::string> cells;
      for (const auto& cell : row) cells.push_back(FormatCell(cell));
      rows.push_back(std::move(cells));
    }
    TableStyle style;
    style.max_cell_width = 82;
    // Row cells wrap at 82 columns; the upper-cased headers do not.
    RenderTable(out_, header, rows, style);
  }

  std::ostream& out_;
  std::vector<std::string> keys_;
  std::vector<std::string> dynamic_keys_;
  std::vector<Row> values_;
  OutputType output_format_;
  bool auto_stringify_fields_ = false;
};

OutputWriterOption WithAutoStringifyFields() {
  // Options run inside the factory, before any AddRow, so every row is converted.
  return [](outputwriter& w) { w.setAutoStringifyFields(true); };
}

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, OutputType output_format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys) {
  // Options are applied only after the keys and format are stored.
  auto w = std::make_unique<outputwriter>(out, std::move(output_format), std::move(keys));
  w->applyOptions(options);
  return w;
}

}  // namespace runtime::component
