#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "app/stdfds.h"

int main(int argc, char** argv) {
  // Before anything else opens a descriptor. Without /dev/null there is no safe place to
  // report to either: standard error may be the closed one.
  if (!torv::app::OpenStandardDescriptors()) _exit(2);
  // Blocks of a megabyte and more (answers of up to 32 MiB and the results made of them) are
  // mapped on their own and given back to the system when freed. Left to itself, glibc
  // raises this threshold to the largest block freed so far, serves the next answers from
  // the heap, and the process stays hundreds of megabytes larger than it needs to be.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return torv::app::run(args);
}
