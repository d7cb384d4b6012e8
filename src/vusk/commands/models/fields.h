// The fields of an option record as the decoder sees them, and the pieces of
// the record form that the decoding failure message shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vusk::commands::models {

// One decodable field: its name in the record form, its explicit decode key
// (empty: the name without regard to case) and where it lives.
struct FieldRef {
  std::string name;
  std::string key;
  std::variant<std::string*, std::vector<std::string>*, bool*, int32_t*> target;
};

// The record written as models.Type{Name:value, ...}, its fields in order,
// each value as valueForm writes it: texts quoted by base::Quote, lists as
// []string{"a", "b"}, true/false, decimal numbers. A part of the record is a
// field whose value is the part's own record form; a non-empty password is
// shown as kPasswordMask.
std::string recordForm(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields);
std::string valueForm(const std::string& s);
std::string valueForm(const std::vector<std::string>& v);
std::string valueForm(bool b);
std::string valueForm(int32_t i);

inline constexpr char kPasswordMask[] = "********";

}  // namespace vusk::commands::models
