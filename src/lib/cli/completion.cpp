// Shell completion: a "completion" command that prints a script per shell,
// and the hidden "__complete" command the scripts call back into.
#include <ostream>

#include "lib/cli/command.h"

namespace cli {

namespace {

// Generates shell completion for the program in two halves that work as a pair.
// InitDefaultCompletionCmd adds a "completion" group with one child per shell, and each child
// prints the script that the matching generator below builds around the program's name. When a
// user presses Tab, that script runs the program again as "prog __complete <words before the
// cursor> <word under the cursor>". NewCompleteCommand's handler resolves those words to a command
// and prints one candidate per line. The script then offers those lines as choices, and bash's
// compgen filters them once more against the current word.
std::string BashScript(const std::string& prog) {
  return "# bash completion for " + prog +
         "\n"
         "_" +
         prog +
         "_complete() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  local IFS=$'\\n'\n"
         "  COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD-1}\" "
         "\"$cur\" 2>/dev/null)\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _" +
         prog + "_complete " + prog + "\n";
}

std::string ZshScript(const std::string& prog) {
  return "#compdef " + prog +
         "\n"
         "_" +
         prog +
         "() {\n"
         "  local -a candidates\n"
         "  candidates=(\"${(@f)$(\"${words[1]}\" __complete \"${(@)words[2,CURRENT-1]}\" \"${words[CURRENT]}\" "
         "2>/dev/null)}\")\n"
         "  compadd -a candidates\n"
         "}\n"
         "compdef _" +
         prog + " " + prog + "\n";
}

std::string FishScript(const std::string& prog) {
  return "# fish completion for " + prog + "\ncomplete -c " + prog + " -f -a '(" + prog +
         " __complete (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null)'\n";
}

std::string PowerShellScript(const std::string& prog) {
  return "# powershell completion for " + prog + "\nRegister-ArgumentCompleter -Native -CommandName '" + prog +
         "' -ScriptBlock {\n"
         "  param($wordToComplete, $commandAst, $cursorPosition)\n"
         "  $words = $commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() }\n"
         "  if ($wordToComplete -eq '') { $words += '' }\n"
         "  & '" +
         prog +
         "' __complete @words 2>$null | ForEach-Object {\n"
         "    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
         "  }\n"
         "}\n";
}

}  // namespace

void Command::InitDefaultCompletionCmd() {
  // Only a command with subcommands gets the group, and a child already named "completion" is kept
  // as it is, with no second one added.
  if (!HasSubCommands()) return;
  for (const auto& c : children_)
    if (c->Name() == "completion") return;
  // Copied by value because each shell's run lambda keeps it after this function returns.
  const std::string prog = Name();
  auto completion = Command::New("completion", "Generate the autocompletion script for the specified shell");
  completion->long_help = "Generate the autocompletion script for " + prog +
                          " for the specified shell.\nSee each sub-command's help for details on how to use the "
                          "generated script.\n";
  // A group like any other: a word that names no shell is an unknown command.
  completion->hidden = hide_completion_command;
  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
  };
  // The shells are registered in this order; the group lists them however its own listing orders
  // children.
  for (const Shell& sh : {Shell{"bash", BashScript}, Shell{"fish", FishScript}, Shell{"powershell", PowerShellScript},
                          Shell{"zsh", ZshScript}}) {
    auto c = Command::New(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    c->long_help = std::string("Generate the autocompletion script for the ") + sh.name +
                   " shell.\n\nTo load completions in your current shell session, source the output of:\n\n\t" + prog +
                   " completion " + sh.name + "\n";
    c->args = NoArgs();
    // The function pointer is copied out because `sh` is only alive for this loop iteration, while
    // the lambda lives on in the command.
    auto script = sh.script;
    c->run = [script, prog](Command& cmd, const Args&) -> base::Result<void> {
      cmd.OutOrStdout() << script(prog);
      return {};
    };
    completion->AddCommand(std::move(c));
  }
  AddCommand(std::move(completion));
}

std::shared_ptr<Command> NewCompleteCommand() {
  auto c = Command::New("__complete [command-line]", "Request shell completion choices for the given command line");
  c->hidden = true;
  c->silence_usage = true;
  // Flag parsing is off so that a partial word such as "--ver" reaches the handler as an argument
  // instead of being read as a flag of __complete itself.
  c->disable_flag_parsing = true;
  c->run = [](Command& cmd, const Args& args) -> base::Result<void> {
    Args words = args;
    // The last word is the one being completed and the rest locate the command. The scripts always
    // pass it, even when empty: after "prog sub " it is "" and every child of "sub" matches.
    std::string partial = words.empty() ? "" : words.back();
    if (!words.empty()) words.pop_back();
    Command* target = cmd.Root().Find(words).cmd;
    std::ostream& out = cmd.OutOrStdout();
    if (!partial.empty() && partial[0] == '-') {
      // Ensures the help flag exists on the target, so "--help" is among the offered flags.
      target->InitDefaultHelpFlag();
      // Only long forms are offered. Hidden and deprecated flags are skipped, and a partial "-"
      // matches every remaining flag.
      for (Flag* f : target->AllFlags().Sorted()) {
        if (f->hidden || !f->deprecated.empty()) continue;
        std::string word = "--" + f->Name();
        if (word.starts_with(partial)) out << word << "\n";
      }
      return {};
    }
    for (Command* child : target->Commands()) {
      // Unavailable children are never offered, even when their name matches the prefix.
      if (!child->IsAvailableCommand()) continue;
      if (child->Name().starts_with(partial)) out << child->Name() << "\n";
    }
    return {};
  };
  return c;
}

}  // namespace cli
