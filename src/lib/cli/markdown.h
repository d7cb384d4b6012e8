// Markdown reference pages for a command tree, one file per available command.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace cli {

using LinkHandler = std::function<std::string(const std::string& file_name)>;
using FilePrepender = std::function<std::string(const std::string& path)>;

// The page of one command: title, short help, synopsis, use line, examples,
// options, inherited options and "SEE ALSO" links.
void GenMarkdownCustom(Command& cmd, std::ostream& out, const LinkHandler& link);

// Writes "<command path with _ for blanks>.md" into `dir` for the command and
// every available command below it (children first). Each page is put in
// place whole; one that exists is replaced at the end of any links to it and
// keeps its mode. The error names the file that could not be written.
base::Result<void> GenMarkdownTreeCustom(Command& cmd, const std::string& dir, const FilePrepender& prepend,
                                         const LinkHandler& link);

}  // namespace cli
