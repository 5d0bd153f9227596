#include <unistd.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "app/stdfds.h"

int main(int argc, char** argv) {
  // Before anything else opens a descriptor. Without /dev/null there is no safe place to
  // report to either: standard error may be the closed one.
  if (!torv::app::OpenStandardDescriptors()) _exit(2);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torv::app::run(args);
}
