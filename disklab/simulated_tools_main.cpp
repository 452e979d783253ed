// mdutil, tmutil, security, kmutil and pluginkit, as the lab simulates them
// (simulated_tools.h).  One source, five programs: the tool is named at
// build time.

#include <cstdio>
#include <string>
#include <vector>

#include "disklab/registry.h"
#include "disklab/simulated_tools.h"

int main(int argc, char** argv) {
  std::string error;
  auto lab = qm::disklab::Lab::Open(&error);
  if (!lab) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto run = qm::disklab::RunSimulatedTool(QNTFS_LAB_SIMULATED_TOOL, std::vector<std::string>(argv + 1, argv + argc),
                                           lab->stateFolder());
  std::fputs(run.out.c_str(), stdout);
  std::fputs(run.err.c_str(), stderr);
  return run.status;
}
