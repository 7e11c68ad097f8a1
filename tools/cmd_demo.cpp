// demo: a narrated session against the simulated scale.
#include "commands.h"

namespace scaletool {

int CmdDemo(int argc, char** argv) { return Fail(kExitUsage, "the demo is not available in this build"); }

}  // namespace scaletool
