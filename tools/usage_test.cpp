// What every tool does with a bad argument and with --version: names the argument, exits with
// its usage status; says its name and version, exits 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/run_tool.h"

namespace tools {
namespace {

using testsupport::RunTool;
using testsupport::ToolResult;

struct Tool {
  std::string program;
  std::string name;
  int usage_status;
  std::vector<std::string> bad_args;
  std::string named;  // what the error must name
};

TEST(UsageTest, BadArgumentsExitWithTheToolsUsageStatusAndVersionIsKnown) {
  const Tool tools[] = {
      {DICTADMIN, "dictadmin", 2, {"create", "--colour", "X.ADD"}, "--colour"},
      {DICTADMIN, "dictadmin", 2, {"frobnicate"}, "frobnicate"},
      {DICTCHECK, "dictcheck", 3, {"--jobs", "0", "X.ADD"}, "--jobs"},
      {DICTCHECK, "dictcheck", 3, {}, "PATH"},
      {DICTSERVER, "dictserver", 2, {"--config"}, "--config"},
      {DICTSERVER, "dictserver", 2, {"--port", "1"}, "--port"},
  };
  for (const Tool& tool : tools) {
    ToolResult bad = RunTool(tool.program, tool.bad_args, "");
    EXPECT_EQ(bad.status, tool.usage_status) << tool.name << " " << bad.err;
    EXPECT_NE(bad.err.find(tool.named), std::string::npos) << tool.name << " " << bad.err;

    for (const char* flag : {"--version", "-V"}) {
      ToolResult version = RunTool(tool.program, {flag}, "");
      EXPECT_EQ(version.status, 0) << tool.name;
      EXPECT_EQ(version.out, tool.name + " (Project1) " PROJECT1_VERSION "\n");
    }
  }
}

}  // namespace
}  // namespace tools
