#pragma once

// The entry writers that destinations are composed of. Internal to loglib.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "loglib/loglib.h"

namespace torv::loglib {

// EntryWriter accepts one finished JSON line with its level. Writers that own something
// also implement Closer; writers whose blocked write can be stopped implement Interrupter.
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual base::Result<size_t> WriteEntry(Severity level, std::string_view line) = 0;
};

// closeIfCloser closes `w` when it is a Closer, else returns no error.
template <class T>
base::Error closeIfCloser(const std::shared_ptr<T>& w) {
  if (auto* c = dynamic_cast<Closer*>(w.get())) return c->Close();
  return {};
}
template <class T>
void interruptIfInterrupter(const std::shared_ptr<T>& w) {
  if (auto* i = dynamic_cast<Interrupter*>(w.get())) i->Interrupt();
}

// newBorrowedWriter passes writes (and interrupts) through to `w` and offers no Close, so a
// standard stream or a caller's writer behind it survives the close of the chain.
std::shared_ptr<ByteWriter> newBorrowedWriter(std::shared_ptr<ByteWriter> w);
// stdoutWriter/stderrWriter write to file descriptors 1 and 2; discardWriter throws bytes away.
std::shared_ptr<ByteWriter> stdoutWriter();
std::shared_ptr<ByteWriter> stderrWriter();
std::shared_ptr<ByteWriter> discardWriter();

// parsedField is one field of a JSON line read back: its key, its value text (decoded for
// strings, else the JSON text as written) and whether the value was a string.
struct parsedField {
  std::string key;
  std::string value;
  bool isString = false;
};

// parsedLine is a JSON line read back by the console formatter.
struct parsedLine {
  bool hasTime = false;
  std::string time;
  std::string level;
  std::string message;
  std::vector<parsedField> fields;  // keys with a special place excluded
};

// parseLine reads a JSON line back; false when it is not a JSON object.
bool parseLine(std::string_view line, parsedLine& out);

// formatConsoleLine appends the console text of a parsed line.
void formatConsoleLine(std::string& out, const parsedLine& p, bool color);

// consoleQuote appends the quoted console form of a decoded string value.
void consoleQuote(std::string& out, std::string_view s);

// consoleFormatFunc replaces the console layout (used by the W3C file format).
using consoleFormatFunc = std::function<base::Result<size_t>(ByteWriter&, const parsedLine&)>;

// newConsoleWriter turns each JSON line into one text line on `w`. All console writers of
// the process write under one lock, so their lines never interleave. Closing it closes `w`
// when that is a Closer; interrupting it interrupts `w` when that is an Interrupter.
std::shared_ptr<EntryWriter> newConsoleWriter(std::shared_ptr<ByteWriter> w, bool color,
                                              consoleFormatFunc format = {});

// newStreamAdapter writes each JSON line unchanged to `w`; it never closes `w`.
std::shared_ptr<EntryWriter> newStreamAdapter(std::shared_ptr<ByteWriter> w);

// newFanOut writes each entry to every member in order: the last member's count, the first
// error. Closing it closes each closable member and returns the last error.
std::shared_ptr<EntryWriter> newFanOut(std::vector<std::shared_ptr<EntryWriter>> members);

// newResultReporter passes entries to `inner` and tells `sink` how each write went.
// Closing and interrupting reach `inner`.
std::shared_ptr<EntryWriter> newResultReporter(std::shared_ptr<EntryWriter> inner,
                                               std::function<void(const base::Error&)> sink);

}  // namespace torv::loglib
