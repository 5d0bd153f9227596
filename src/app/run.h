#pragma once

#include <ostream>
#include <span>
#include <string>

#include "config/config.h"

namespace torv::app {

// run is the whole program: it takes the arguments without the program path and returns
// the process's exit status (0 success or an answered request, 1 the server refused the
// start or serving failed, 2 unable to start as configured). It reads the process
// environment and files through the operating system and writes to stdout and stderr.
int run(std::span<const std::string> args);

// run with its surroundings passed in: the environment lookup, the whole-file reader and
// the two output streams. `out` receives only what belongs on standard output.
int run(std::span<const std::string> args, const config::Getenv& getenv, const config::ReadFile& readfile,
        std::ostream& out, std::ostream& err);

}  // namespace torv::app
