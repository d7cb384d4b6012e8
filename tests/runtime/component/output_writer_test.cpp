/*
 * Tests the output writer from NewOutputWriterWithOptions. Rows added with AddRow are written by
 * Render as a table, listtable, JSON or YAML, and unknown format names fall back to the table.
 * Keys are lower-cased with blanks turned into underscores. Dynamic keys are dropped from tables
 * when empty, and options such as automatic stringifying change the cells. It also tests
 * FormatCell's text forms, YAMLString quoting checked against libyaml's own parser, nested
 * MarshalYAML output, and RenderTable wrapping and alignment.
 */
#include "runtime/component/output_writer.h"

#include <cmath>
#include <sstream>
#include <string>

#include <yaml.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/component/output_table.h"
#include "runtime/component/output_yaml.h"

namespace runtime::component {
namespace {

using ::testing::HasSubstr;

// Shared rows: a key with a blank and capitals, a cell that needs escaping in
// JSON and quoting in YAML, a short row and a row with two extra cells.
std::string RenderRows(std::string_view format) {
  std::ostringstream out;
  // The keys "Last Pushed" and "size" show normalization. The short "only" row and the five-cell
  // row show how missing and extra cells are treated.
  auto w = NewOutputWriterWithOptions(out, std::string(format), {}, {"Name", "Last Pushed", "size"});
  w->AddRow({"m1", "2024-01-01", 3});
  w->AddRow({"a<b: c", "", true});
  w->AddRow({"only"});
  w->AddRow({"x", "y", 1.5, "extra", "extra2"});
  w->Render();
  return out.str();
}

TEST(OutputWriter, FormatsOfOneSetOfRows) {
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"table",
       "  NAME    LAST PUSHED  SIZE\n"
       "  m1      2024-01-01   3\n"
       "  a<b: c               true\n"
       "  only\n"
       "  x       y            1.5\n"},
      {"listtable",
       "  Name:           m1, a<b: c, only, x\n"
       "  Last Pushed:    2024-01-01, , y\n"
       "  size:           3, true, 1.5\n"},
      {"json",
       "[\n"
       "  {\n    \"last_pushed\": \"2024-01-01\",\n    \"name\": \"m1\",\n    \"size\": 3\n  },\n"
       "  {\n    \"last_pushed\": \"\",\n    \"name\": \"a\\u003cb: c\",\n    \"size\": true\n  },\n"
       "  {\n    \"name\": \"only\"\n  },\n"
       "  {\n    \"last_pushed\": \"y\",\n    \"name\": \"x\",\n    \"size\": 1.5\n  }\n"
       "]"},
      {"yaml",
       "- last_pushed: \"2024-01-01\"\n  name: m1\n  size: 3\n"
       "- last_pushed: \"\"\n  name: 'a<b: c'\n  size: true\n"
       "- name: only\n"
       "- last_pushed: \"y\"\n  name: x\n  size: 1.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(RenderRows(c.format), c.want);
  }
}

TEST(OutputWriter, UnknownFormatsRenderAsTable) {
  for (const char* format : {"csv", "", "TABLE", "Json"}) {
    SCOPED_TRACE(format);
    // The format name is matched exactly: different case, an empty name or an unknown one all give
    // the table output.
    EXPECT_EQ(RenderRows(format), RenderRows("table"));
  }
}

TEST(OutputWriter, LintTable) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, "table", {}, {"command", "lint"});
  // Cells containing double quotes are written unescaped in a table, and the widest cell sets each
  // column's width.
  w->AddRow({"qel vusk models push", "\"push\" is not a known word"});
  w->AddRow({"qel vusk support", "flag \"x\" has no usage"});
  w->Render();
  EXPECT_EQ(out.str(),
            "  COMMAND               LINT\n"
            "  qel vusk models push  \"push\" is not a known word\n"
            "  qel vusk support      flag \"x\" has no usage\n");
}

TEST(OutputWriter, EmptyRowsPerFormat) {
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"json", "[]"},
      {"yaml", "[]\n"},
      {"listtable", "  a:              \n  description:    \n"},
      {"table", "  A  DESCRIPTION\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::ostringstream out;
    // With no rows, JSON gives [], YAML gives [] plus a break, the table still prints its header,
    // and listtable prints each key with an empty value.
    NewOutputWriterWithOptions(out, c.format, {}, {"a", "description"})->Render();
    EXPECT_EQ(out.str(), c.want);
  }
}

// A dynamic column is dropped from a table only when every row's cell is an empty string or
// missing. Zero and null count as content, and null prints as <nil>.
TEST(OutputWriter, DynamicColumnsInTables) {
  struct Case {
    const char* name;
    std::vector<std::vector<json::Value>> rows;
    std::string want;
  } cases[] = {
      {"all empty is dropped", {{"a", ""}, {"b", ""}}, "  NAME\n  a\n  b\n"},
      {"one non-empty keeps it", {{"a", ""}, {"b", "x"}}, "  NAME  NOTE\n  a\n  b     x\n"},
      {"a zero is not empty", {{"a", ""}, {"b", 0}}, "  NAME  NOTE\n  a\n  b     0\n"},
      {"none is not empty", {{"a", nullptr}}, "  NAME  NOTE\n  a     <nil>\n"},
      {"missing cells count as empty", {{"a"}, {"b", ""}}, "  NAME\n  a\n  b\n"},
      {"no rows drop every dynamic column", {}, "  NAME\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    auto w = NewOutputWriterWithOptions(out, "table", {}, {"name", "note"});
    w->MarkDynamicKeys({"note"});
    for (const auto& row : c.rows) w->AddRow(row);
    w->Render();
    EXPECT_EQ(out.str(), c.want);
  }

  // Other formats never drop a column.
  for (const char* format : {"json", "yaml", "listtable"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    auto w = NewOutputWriterWithOptions(out, format, {}, {"name", "note"});
    w->MarkDynamicKeys({"note"});
    w->AddRow({"a", ""});
    w->Render();
    EXPECT_THAT(out.str(), HasSubstr("note"));
  }
}

TEST(OutputWriter, DynamicColumnBetweenOthersKeepsCellsInPlace) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, "table", {}, {"a", "b", "c"});
  // When b is dropped, c's cells move left with their header, so 3 stays under C and the short row
  // prints only its first cell.
  w->MarkDynamicKeys({"b"});
  w->AddRow({"1", "", "3"});
  w->AddRow({"4"});
  w->Render();
  EXPECT_EQ(out.str(), "  A  C\n  1  3\n  4\n");
}

TEST(OutputWriter, NormalisedKeysStayAndLaterDuplicateWins) {
  std::ostringstream out;
  // "Last Pushed" and "last_pushed" normalize to the same key, so the later cell, "second", is the
  // one kept.
  auto w = NewOutputWriterWithOptions(out, "json", {}, {"Last Pushed", "last_pushed", "Z"});
  w->AddRow({"first", "second", 1});
  w->Render();
  EXPECT_EQ(out.str(), "[\n  {\n    \"last_pushed\": \"second\",\n    \"z\": 1\n  }\n]");

  // The keys were normalised in the writer itself.
  std::ostringstream again;
  auto lt = NewOutputWriterWithOptions(again, "yaml", {}, {"Last Pushed"});
  lt->AddRow({"x"});
  lt->Render();
  // Keys set after construction are normalized the same way. Render writes to the same stream
  // again, and the new key Other has no cell in the row, so it is omitted.
  lt->SetKeys({"Last Pushed", "Other"});
  lt->Render();
  EXPECT_EQ(again.str(), "- last_pushed: x\n- last_pushed: x\n");
}

TEST(OutputWriter, KeysChangeCaseByUnicodeRules) {
  // "É" lowers to "é" as "E" to "e", which also decides the order of the keys.
  struct Case {
    const char* format;
    std::string want;
  } cases[] = {
      {"json", "[\n  {\n    \"éclair\": \"y\",\n    \"état_civil\": \"x\"\n  }\n]"},
      {"yaml", "- éclair: \"y\"\n  état_civil: x\n"},
      {"table", "  ÉTAT CIVIL  ÉCLAIR\n  x           y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::ostringstream out;
    // In JSON and YAML the lower-cased keys sort as éclair before état_civil, while the table
    // keeps the given column order and upper-cases the headers.
    auto w = NewOutputWriterWithOptions(out, c.format, {}, {"État Civil", "éclair"});
    w->AddRow({"x", "y"});
    w->Render();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(OutputWriter, AutoStringifyTurnsCellsIntoText) {
  std::ostringstream out;
  // With automatic stringifying every cell becomes its FormatCell text: numbers and booleans as
  // their digits or words, arrays as [1 a], objects as their values only, and null as <nil>, which
  // JSON then escapes.
  auto w = NewOutputWriterWithOptions(out, "json", {WithAutoStringifyFields()}, {"n", "b", "l", "r", "z"});
  w->AddRow({7, false, json::Array{1, "a"}, json::Object{{"x", 1}, {"y", "b"}}, nullptr});
  w->Render();
  EXPECT_EQ(out.str(),
            "[\n  {\n    \"b\": \"false\",\n    \"l\": \"[1 a]\",\n    \"n\": \"7\",\n    \"r\": \"{1 b}\",\n"
            "    \"z\": \"\\u003cnil\\u003e\"\n  }\n]");
}

TEST(OutputWriter, UnencodableCellIsReportedInTheOutput) {
  std::ostringstream out;
  auto w = NewOutputWriterWithOptions(out, "json", {}, {"n"});
  w->AddRow({std::nan("")});
  w->Render();
  // An unencodable value in JSON replaces the whole output with the encoder's error message.
  EXPECT_EQ(out.str(), "json: unsupported value: NaN");

  std::ostringstream y;
  auto wy = NewOutputWriterWithOptions(y, "yaml", {}, {"n", "i"});
  // YAML writes NaN and negative infinity as .nan and -.inf, and the keys sort i before n.
  wy->AddRow({std::nan(""), -HUGE_VAL});
  wy->Render();
  EXPECT_EQ(y.str(), "- i: -.inf\n  \"n\": .nan\n");  // n reads back as a boolean
}

TEST(FormatCell, DefaultTextForms) {
  struct Case {
    json::Value v;
    const char* want;
  } cases[] = {
      {"text", "text"},
      {0, "0"},
      {-12, "-12"},
      {18446744073709551615ull, "18446744073709551615"},
      {true, "true"},
      {nullptr, "<nil>"},
      {3.5, "3.5"},
      {100000.0, "100000"},
      {1e6, "1e+06"},
      {123456789.0, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.25, "-0.25"},
      {1e100, "1e+100"},
      {std::nan(""), "NaN"},
      {-HUGE_VAL, "-Inf"},
      {json::Array{1, "a", nullptr, json::Array{}}, "[1 a <nil> []]"},
      {json::Object{{"b", 2}, {"a", "x"}}, "{2 x}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatCell(c.v), c.want);
  }
}

// The value scalar of "- k: VALUE" through libyaml's parser, and whether it
// was written plain.
std::pair<std::string, bool> ReadBackValue(const std::string& doc) {
  yaml_parser_t parser;
  // Uses libyaml's event parser, not this project's parser, so quoting is judged by an independent
  // reader.
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  std::vector<std::pair<std::string, bool>> scalars;
  bool done = false;
  while (!done) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) {
      ADD_FAILURE() << "parse error in " << doc << ": " << (parser.problem ? parser.problem : "");
      break;
    }
    if (event.type == YAML_SCALAR_EVENT) {
      // A scalar's style is recorded along with its text, so the test can tell a plain scalar from
      // a quoted one.
      scalars.emplace_back(
          std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length),
          event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE);
    }
    // Each event is released after use, and the loop ends at stream end or on the first parse
    // error.
    done = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  // The document "- k: VALUE" holds exactly two scalars, the key and the value. Anything else
  // means the marshalled form was not as expected.
  if (scalars.size() != 2) {
    ADD_FAILURE() << "expected one key and one value in " << doc;
    return {"", false};
  }
  return scalars[1];
}

// YAMLString leaves a string plain only when a YAML 1.1 reader would read it back as the same
// string. Type look-alikes (null, yes, numbers, dates, <<) get double quotes, and syntax hazards
// (leading indicators, ": ", " #", leading or trailing blanks) get single quotes. Line breaks and
// control characters use double quotes with escapes. Ambiguous cases such as out-of-range numbers
// are quoted anyway.
TEST(YAMLString, QuotesWhatWouldNotReadBackAsTheSameString) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"with blank", "with blank"},
      {"a-b_c.d/e:f", "a-b_c.d/e:f"},
      {"", "\"\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"off", "\"off\""},
      {"Y", "\"Y\""},
      {"123", "\"123\""},
      {"-12", "\"-12\""},
      {"+1", "\"+1\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0755", "\"0755\""},
      {"1_000", "\"1_000\""},
      {"1.5", "\"1.5\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"-.inf", "\"-.inf\""},
      {".NaN", "\".NaN\""},
      {"1:20", "\"1:20\""},
      {"2024-01-01", "\"2024-01-01\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {"v1.0.0", "v1.0.0"},
      {"1.2.3", "1.2.3"},
      {"_1", "_1"},
      {".", "."},
      {"- item", "'- item'"},
      {"-x", "-x"},
      {"key: value", "'key: value'"},
      {"ends:", "'ends:'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"#x", "'#x'"},
      {"*ref", "'*ref'"},
      {"[a]", "'[a]'"},
      {"{a}", "'{a}'"},
      {"it's", "it's"},
      {"'q'", "'''q'''"},
      {"\"dq\"", "'\"dq\"'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"---", "'---'"},
      {"? x", "'? x'"},
      {"@x", "'@x'"},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"esc\x1b", "\"esc\\e\""},
      {"bell\x01", "\"bell\\x01\""},
      {"back\\slash \"q\"\n", "\"back\\\\slash \\\"q\\\"\\n\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"sep\xe2\x80\xa8x", "\"sep\\Lx\""},
      // Quoted although a reader would take them for strings: out of range,
      // only the start of a date, underscores after a dot.
      {"1e400", "\"1e400\""},
      {"0xFFFFFFFFFFFFFFFFFF", "\"0xFFFFFFFFFFFFFFFFFF\""},
      {"99999999999999999999", "\"99999999999999999999\""},
      {"._5", "\"._5\""},
      {"2024-", "\"2024-\""},
      {"2024-x", "\"2024-x\""},
      {"1_2.5e1_0", "\"1_2.5e1_0\""},
      {"0b2", "0b2"},
      {"+-1", "+-1"},
      {"12:60", "12:60"},
      // Characters beyond U+FFFF stay as they are, quoted or not; other
      // marks and controls are escaped.
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"tab\t\xf0\x9f\x98\x80", "\"tab\\t\xf0\x9f\x98\x80\""},
      {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
      {"\xef\xbb\xbf"
       "bom",
       "\"\\uFEFFbom\""},
      {"del\x7f", "\"del\\x7F\""},
      {"c1\xc2\x80", "\"c1\\x80\""},
      {"nel\xc2\x85", "\"nel\\N\""},
      {"cr\r", "\"cr\\r\""},
      {"\xef\xbf\xbe", "\"\\uFFFE\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(YAMLString(c.in), c.want);
    // A real parser reads the same text back, and never as a plain scalar
    // when we chose to quote.
    auto [value, plain] = ReadBackValue(MarshalYAML(json::Array{json::Object{{"k", c.in}}}));
    // The one input with an invalid byte is expected back with that byte replaced, as in its
    // wanted output, rather than unchanged.
    std::string expected = std::string(c.in) == "bad\xff" ? "bad\xef\xbf\xbd" : c.in;
    EXPECT_EQ(value, expected);
    // A value must read back as plain exactly when YAMLString returned it unquoted, so quoting is
    // never left out where the reader would need it.
    EXPECT_EQ(plain, std::string(c.want) == expected);
  }
}

TEST(MarshalYAML, NestedValuesAndQuotedKeys) {
  json::Value doc(json::Array{
      json::Object{{"list", json::Array{1, "two", json::Object{{"k", "v"}, {"j", nullptr}}}},
                   {"map", json::Object{{"true", "yes"}, {"inner", json::Array{}}}},
                   {"empty", json::Object{}}},
      json::Array{"a", "b"},
      "scalar",
  });
  // Mappings inside a sequence item start on the dash's line, while a collection under a key is
  // indented further. The string key "true" is quoted, and empty collections are written as {} and
  // [].
  EXPECT_EQ(MarshalYAML(doc),
            "- list:\n"
            "      - 1\n"
            "      - two\n"
            "      - k: v\n"
            "        j: null\n"
            "  map:\n"
            "      \"true\": \"yes\"\n"
            "      inner: []\n"
            "  empty: {}\n"
            "- - a\n"
            "  - b\n"
            "- scalar\n");
}

TEST(RenderTable, WrapsLongCellsAndAlignsWideText) {
  std::string words;
  // Each word is separated by one blank, so the cell can only wrap at those blanks.
  for (int i = 0; i < 20; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);  // 118 chars
  std::string path(90, 'p');
  std::ostringstream out;
  RenderTable(out, {"K", "V"}, {{"a", words}, {"\xe6\xbc\xa2\xe5\xad\x97", "x"}, {"b", path}}, TableStyle{});
  std::string line1 = "word0";
  // The expected first line is built the way wrapping works: words are added while the line stays
  // at most 82 characters, and the rest goes on a continuation line indented to the value column.
  for (int i = 1; i < 20; ++i) {
    std::string next = line1 + " word" + std::to_string(i);
    if (next.size() > 82) break;
    line1 = next;
  }
  // line1.size() + 1 skips the blank where the break falls.
  std::string line2 = words.substr(line1.size() + 1);
  // The multi-byte key sets the first column's width, so K, a and b are padded to match. The
  // 90-character path has no blank to break at, so it stays on one line even though it is longer
  // than 82.
  EXPECT_EQ(out.str(),
            "  K     V\n"
            "  a     " +
                line1 +
                "\n"
                "        " +
                line2 +
                "\n"
                "  \xe6\xbc\xa2\xe5\xad\x97  x\n"
                "  b     " +
                path + "\n");
  EXPECT_LE(line1.size(), 82u);
}

TEST(RenderTable, ShortRowsBlankAndExtraCellsIgnored) {
  std::ostringstream out;
  // A short row prints only the cells it has, cells beyond the header count are ignored, and an
  // empty row prints an empty line.
  RenderTable(out, {"A", "B"}, {{"1"}, {"2", "3", "4"}, {}}, TableStyle{});
  EXPECT_EQ(out.str(), "  A  B\n  1\n  2  3\n\n");
}

}  // namespace
}  // namespace runtime::component
