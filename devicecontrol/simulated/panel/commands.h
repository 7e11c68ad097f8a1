// The panel's commands: each takes the words after its name, checks them,
// acts through the client library and confirms what it did in one line
// ("1f:2:0: 1.250 kg, settled"). Exit statuses: 0 done, 1 the
// simulator's state could not be reached, 2 the command line is wrong.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace panel {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Runs the whole command line (without the program name); output to out,
// one-line complaints to err.
int Run(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace panel
