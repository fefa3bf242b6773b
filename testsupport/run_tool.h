// Test support: runs a tool's real binary the way a user or a script would.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ToolResult {
  int status = -1;  // the exit status; -1 when the tool did not exit normally
  std::string out;  // standard output (for RunOnTerminal: everything the terminal showed)
  std::string err;  // standard error
};

// Runs program with args; its standard input is a pipe holding input; env holds extra
// "NAME=value" entries for its environment.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<std::string>& env = {});

// Runs program with args on a new pseudo-terminal. For each (prompt, answer) of dialog, waits
// until the terminal shows prompt and then types answer followed by Enter.
ToolResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& dialog);

}  // namespace testsupport
