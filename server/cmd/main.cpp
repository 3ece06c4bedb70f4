/*
 * Passes the arguments after the program name to run and returns its code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorlane::cmd::run(args, stdout, stderr);
}
