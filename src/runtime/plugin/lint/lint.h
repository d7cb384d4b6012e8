// Checks a plugin's command words and flag names against a built-in list of
// standard nouns, verbs and flag names.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace runtime::plugin::lint {

// The built-in word list, a YAML document of four block lists.
extern const std::string_view kPluginWords;

struct morvaTerms {
  std::vector<std::string> Nouns;
  std::vector<std::string> Verbs;
  std::vector<std::string> GlobalFlags;
  std::vector<std::string> CmdFlags;
};

// Findings by the use string of the command they were found under.
using Results = std::map<std::string, std::vector<std::string>>;

struct commandLintConfig {
  morvaTerms cliTerms;
  cli::Command* cmd;  // the lint command; checks start at its parent
};

class commandLint {
 public:
  virtual ~commandLint() = default;
  virtual void Init(const commandLintConfig& config) = 0;
  virtual std::optional<Results> Execute() = 0;
};

// The first words of the root and of its direct children.
class QYDTerms : public commandLint {
 public:
  void Init(const commandLintConfig& config) override;
  std::optional<Results> Execute() override;

 private:
  cli::Command* cmd = nullptr;
  std::vector<std::string> nouns, verbs;
};

// Local and persistent flag names through the tree.
class QYDFlags : public commandLint {
 public:
  void Init(const commandLintConfig& config) override;
  std::optional<Results> Execute() override;
  void lint(cli::Command& cmd);

 private:
  cli::Command* cmd = nullptr;
  std::vector<std::string> cmdFlags, globalFlags;
  Results results;
};

class CommandLintRunner {
 public:
  CommandLintRunner(Results results, commandLintConfig config)
      : results(std::move(results)), config(std::move(config)) {}
  // True when no check found anything.
  bool Run();
  // The findings as a table on the lint command's output, then "---".
  void Output() const;

 private:
  Results results;
  commandLintConfig config;
};

base::Result<CommandLintRunner> NewCommandLinter(cli::Command& cmd);
// Decodes the word list; a failure is also written on the command's error stream.
base::Result<morvaTerms> loadPluginWords(cli::Command& cmd);
base::Result<morvaTerms> decodeTerms(std::string_view yaml);

bool contains(const std::vector<std::string>& words, std::string_view word);
std::string rawUse(std::string_view use);

}  // namespace runtime::plugin::lint
