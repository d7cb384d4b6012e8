// The fields of an option record as the decoder sees them, and the pieces of
// the record's %#v form that the decoding failure message shows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vusk::commands::models {

// One decodable field: its Go name, its explicit decode key (empty: the name
// without regard to case) and where it lives.
struct FieldRef {
  std::string name;
  std::string key;
  std::variant<std::string*, std::vector<std::string>*, bool*, int32_t*> target;
};

// %#v of the record, with a mask in place of a non-empty password.
std::string goStringOf(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields);
std::string goString(const std::string& s);
std::string goString(const std::vector<std::string>& v);
std::string goString(bool b);
std::string goString(int32_t i);

inline constexpr char kPasswordMask[] = "********";

}  // namespace vusk::commands::models
