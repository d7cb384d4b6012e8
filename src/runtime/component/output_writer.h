// Keyed rows rendered as an aligned table, a list table, JSON or YAML.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"

namespace runtime::component {

// Names a format; anything unrecognised renders as a table.
using OutputType = std::string;
inline constexpr std::string_view kTableOutputType = "table";
inline constexpr std::string_view kListTableOutputType = "listtable";
inline constexpr std::string_view kJSONOutputType = "json";
inline constexpr std::string_view kYAMLOutputType = "yaml";

class outputwriter;
// Applied to a new writer after its fields are set.
using OutputWriterOption = std::function<void(outputwriter&)>;

// Turns every cell into its default text form as rows are added.
OutputWriterOption WithAutoStringifyFields();

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;

  // Cells in column order; a row may be shorter or longer than the keys.
  virtual void AddRow(std::vector<json::Value> cells) = 0;
  // Columns left out of a table when every cell in them is the empty text.
  virtual void MarkDynamicKeys(std::vector<std::string> keys) = 0;
  // Writes every row to the output stream. Failures are written there too.
  virtual void Render() = 0;
  virtual void SetKeys(std::vector<std::string> keys) = 0;
};

std::unique_ptr<OutputWriter> NewOutputWriterWithOptions(std::ostream& out, OutputType output_format,
                                                         std::vector<OutputWriterOption> options,
                                                         std::vector<std::string> keys);

// A cell as text: strings unchanged, integers in decimal, floats in the
// fewest digits that read back (exponent form such as "1e+06" when the
// exponent is below -4 or at least 6), true/false, "<nil>" for null, lists
// "[a b]" and records "{a b}" (their values only).
std::string FormatCell(const json::Value& v);

}  // namespace runtime::component
