/*
 * Renders option records for messages. recordForm wraps already rendered name:value pairs as
 * models.Type{A:x, B:y}, and each valueForm overload renders one value.
 */
#include "vusk/commands/models/fields.h"

#include "lib/base/quote.h"

namespace vusk::commands::models {

namespace {

std::string join(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first + ":" + fields[i].second;
  }
  return out;
}

}  // namespace

std::string recordForm(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
  return "models." + type + "{" + join(fields) + "}";
}
std::string valueForm(const std::string& s) { return base::Quote(s); }
std::string valueForm(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  // An empty list gives []string{}; otherwise the quoted elements are separated by a comma and a
  // space.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + base::Quote(v[i]);
  return out + "}";
}
std::string valueForm(bool b) { return b ? "true" : "false"; }
std::string valueForm(int32_t i) { return std::to_string(i); }

}  // namespace vusk::commands::models
