#pragma once

namespace torv::app {

// OpenStandardDescriptors points each of descriptors 0, 1 and 2 that is closed at /dev/null.
// A closed one would otherwise be taken by the next descriptor the process opens (the
// signal watch, a socket, a file), which would then be read as the protocol's input or
// written with the report or the log. Call it first in main, before anything opens a
// descriptor. Returns false when /dev/null cannot be opened; the process cannot run safely
// then.
bool OpenStandardDescriptors();

}  // namespace torv::app
