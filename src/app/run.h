#pragma once

// The program as a whole: argument handling, the serving sequence and the exit status. The
// only module that wires all the others together.

#include <ostream>
#include <span>
#include <string>

#include "config/config.h"

namespace torv::app {

// run is the whole program: it takes the arguments without the program path and returns
// the process's exit status (0 success or an answered request, 1 the server refused the
// start or serving failed, 2 unable to start as configured). It reads the process
// environment and files through the operating system and writes to stdout and stderr. A
// stop signal (interrupt, terminate) ends the process with status 0 at every stage: at once
// while the configuration, the logger and the REST client are set up (they may wait on a
// file), by cancelling the serving context from then on (see serve).
int run(std::span<const std::string> args);

class SignalWatch;

// run with its surroundings passed in: the environment lookup, the whole-file reader, the
// two output streams, the process's signal watch (none: signals are not watched) and the
// reader of the audit key (none: the file must be a plain file of its owner alone).
// `out` receives only what belongs on standard output.
int run(std::span<const std::string> args, const config::Getenv& getenv, const config::ReadFile& readfile,
        std::ostream& out, std::ostream& err, SignalWatch* watch = nullptr, const config::ReadFile& readKey = {});

}  // namespace torv::app
