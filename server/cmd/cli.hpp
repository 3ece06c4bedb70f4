// The program's command line: global flags, the subcommands, and serving.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vorlane::cmd {

// Runs the program with the arguments after its name and gives the exit code:
// 0 success, 1 a runtime failure, 2 a usage error.
int run(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace vorlane::cmd
