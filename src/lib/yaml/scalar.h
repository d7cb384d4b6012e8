// How scalar texts read back and how they may be written: the type a plain
// text resolves to, the older forms (yes/no/on/off, base-60 numbers) that are
// still quoted for readers that take them, and which styles can hold a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/yaml/node.h"

namespace yaml {

enum class PlainType { kNull, kBool, kInt, kFloat, kTimestamp, kMerge, kString };

// The type of a plain (unquoted, untagged) scalar with this text.
PlainType ResolvePlain(std::string_view text);

// Whether a string written plain would read back as something else, or as a
// string only under the newer rules (yes/no/on/off, base-60 numbers).
bool PlainChangesType(std::string_view s);

// PlainChangesType widened for output that any reader may take: also texts
// of a number's shape whatever their range ("1e400", "0x" and 20 hex digits,
// "._5"), anything that begins like a date ("2024-x") and the old "=" key.
bool PlainMayChangeType(std::string_view s);

// A boolean by the older rules (y/n, yes/no, true/false, on/off, each in lower
// case, capitalised or upper case); none for other text.
std::optional<bool> OldBool(std::string_view s);

// The value of a plain or tagged scalar: null, bool, int64, uint64, double or
// text. `tag` is the resolved tag ("" for none, "!" for a non-specific one).
using ScalarValue = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;
ScalarValue DecodeScalar(std::string_view text, std::string_view tag, bool plain);

// Which characters may stand as they are in a written scalar: libyaml's
// printable set, which escapes everything beyond U+FFFF, or all of Unicode.
enum class Charset : unsigned char { kBasicPlane, kUnicode };

struct ScalarContext {
  bool flow = false;  // inside a flow collection
  bool key = false;   // an implicit mapping key
  Charset charset = Charset::kBasicPlane;
};

// What a value allows, after the emitter's own analysis of its characters.
struct ScalarAnalysis {
  bool multiline = false;
  bool flow_plain = true;
  bool block_plain = true;
  bool single_quoted = true;
  bool block = true;
};
ScalarAnalysis AnalyzeScalar(std::string_view value, Charset charset = Charset::kBasicPlane);

// The style a value is written in, starting from the wanted one: a style that
// cannot hold the value gives way (plain to single-quoted, single-quoted to
// double-quoted, block styles to double-quoted), a multi-line plain value
// becomes literal, and `quote_for_type` forces double quotes on a plain value.
Style ChooseStyle(std::string_view value, Style wanted, const ScalarContext& ctx, bool quote_for_type);

// The scalar's text in a style (already chosen, so it can hold the value). For
// block styles the result is the header ("|-", ">2") followed by "\n" and the
// content lines without indentation.
std::string RenderScalar(std::string_view value, Style style, Charset charset = Charset::kBasicPlane);

// The length of the line break at s[i] (LF, CR, CR LF, NEL, LS or PS), or 0.
size_t LineBreakAt(std::string_view s, size_t i);

// The fewest digits that read back as `f`, in exponent form ("1e+06",
// "1.5e-05": a sign and at least two exponent digits) when the exponent is
// below -4 or at least 6, else as a plain decimal; ".inf", "-.inf", ".nan".
std::string FormatFloatG(double f);

}  // namespace yaml
