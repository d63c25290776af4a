/*
 * Passes the arguments after the program name to run and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "backend/service/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zel::service::run(args, std::cout, std::cerr);
}
