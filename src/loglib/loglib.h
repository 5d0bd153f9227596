#pragma once

// The logging library: Logger, its options and entries, and the destinations they are
// written to (console, files, signed chains, syslog, W3C). Uses base only; never the
// program's config, tools or mcp.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace torv::loglib {

// Severity is the level of an entry and the logger's threshold. Values outside 1..5 are
// refused by validation as a threshold; as an entry severity they log at level info.
enum Severity : int {
  SeverityNone = 0,
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarning = 4,
  SeverityError = 5,
};

// Destination selects where the logger sends its lines.
enum Destination : int {
  DstDiscard = 0,       // nowhere (console text, thrown away)
  DstStdout = 1,        // standard output, console text
  DstStderr = 2,        // standard error, console text
  DstFile = 3,          // rotating files in the log directory
  DstSyslog = 4,        // a syslog server
  DstCustomWriter = 5,  // the caller's byte writer, console text
  DstCustomJSON = 6,    // the caller's byte writer, JSON lines
  DstSingleFile = 7,    // one file reached through a link, JSON lines
};

// ByteWriter receives bytes, one whole line per call from the logger. Write returns the
// number of bytes written or an error. The logger calls it from its writer task only, so an
// implementation used by one logger need not be thread-safe.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
};

// Closer is implemented by writers that own something to release. Of a caller's writers the
// logger closes only the one under the console text of DstCustomWriter (unsigned): at
// Close, or at a Reconfigure after which neither the new writer nor the multi-writer is it.
// Writers of DstCustomJSON and the multi-writer are the caller's to close.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Interrupter is implemented by writers whose blocked Write can be told to return at once;
// the logger calls Interrupt from another thread when it abandons a stalled destination.
class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt() = 0;
};

using WriteFunc = std::function<base::Result<size_t>(std::string_view)>;

// MakeWriter wraps a function as a ByteWriter; with `close` set the writer is also a Closer.
std::shared_ptr<ByteWriter> MakeWriter(WriteFunc write, std::function<base::Error()> close = {});

// ChainAnchor summarizes a segment of a signed log chain.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;
  uint64_t LineCount = 0;
  std::string ChainMAC;
  std::chrono::system_clock::time_point First;
  std::chrono::system_clock::time_point Last;
  bool Final = false;
};

// config is the logger's settings record; options change a working copy of it.
struct config;

// LoggerOption changes one setting of the logger's working copy; options never validate.
using LoggerOption = std::function<void(config&)>;

// The options below each set the setting they name; see New for validation.
LoggerOption OptDestination(Destination d);
LoggerOption OptSeverity(Severity s);
// OptSoftwareName sets the "service" name after sanitizing it; an empty result keeps the
// name the logger had.
LoggerOption OptSoftwareName(std::string_view name);
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w);
LoggerOption OptSingleFile(std::string path);
// OptBufferSize sets the queue capacity in lines: 0 is a direct hand-off, negative is 5000.
LoggerOption OptBufferSize(int lines);
LoggerOption OptColorOutput(bool on);
LoggerOption OptLogDir(std::string dir);
LoggerOption OptFileMode(uint32_t mode);
LoggerOption OptDirMode(uint32_t mode);
LoggerOption OptMaxFilesToKeep(int n);
LoggerOption OptMaxSizeInBytes(int64_t n);
LoggerOption OptMaxTotalBytes(int64_t n);
LoggerOption OptMaxAge(std::chrono::nanoseconds age);
LoggerOption OptGzipOnRotation(bool on);
LoggerOption OptUseLocalTime(bool on);
LoggerOption OptDebugToStderr(bool on);
LoggerOption OptFormatW3C(bool on);
LoggerOption OptRotateDaily(bool on);
LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker,
                       int facility);
// OptMultiWriter adds a second byte writer that receives every line as JSON.
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w);
LoggerOption OptChainSecret(std::string secret);
LoggerOption OptChainRequired(bool on);
LoggerOption OptChainKeyForFile(std::function<std::string(std::string_view chainID, uint64_t seq)> f);
LoggerOption OptChainAnchorSink(std::function<void(const ChainAnchor&)> f);
// OptWriteResultSink receives the outcome of every line the destination was given: no
// error on success, else the write error (which otherwise never leaves the logger). It runs
// on the writer task, so it must not block or log through the same logger.
LoggerOption OptWriteResultSink(std::function<void(const base::Error&)> f);
// OptPrivateFiles (destination 3) keeps the files to the running user: the log directory
// is refused when another user owns it or group or others can write it, every file is one
// this logger created (a name that exists, a planted link or file, is passed over for a
// fresh one), and a file removed while in use (the directory deleted) is noticed before the
// next line, which goes to a new file, the directory made again with the OptDirMode bits.
// Off by default: the file writer then appends to a name that exists.
LoggerOption OptPrivateFiles(bool on);
// OptFileRemovedSink receives the path of a file that OptPrivateFiles found removed. It
// runs on the writer task, so it must not block or log through the same logger.
LoggerOption OptFileRemovedSink(std::function<void(const std::string& path)> f);
// OptClock replaces the clock that stamps entries (tests use a fixed one).
LoggerOption OptClock(std::function<std::chrono::system_clock::time_point()> now);

class AsyncWriter;

namespace internal {
// fmtArg is one argument of Comment/Strf, erased to the few kinds the formatter knows.
struct fmtArg {
  enum Kind { Str, Int, Uint, Float, Bool, Nil } kind = Nil;
  std::string_view s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const char* type = "";
};

template <class T>
fmtArg makeFmtArg(const T& v) {
  fmtArg a;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = fmtArg::Bool, a.i = v, a.type = "bool";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = fmtArg::Int, a.i = v, a.type = "int";
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = fmtArg::Uint, a.u = v, a.type = "uint";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = fmtArg::Float, a.d = static_cast<double>(v), a.type = "float64";
  } else if constexpr (std::is_same_v<T, base::Error>) {
    if (v) a.kind = fmtArg::Str, a.s = v.Text(), a.type = "error";
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = fmtArg::Nil;
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported format argument");
    a.kind = fmtArg::Str, a.s = std::string_view(v), a.type = "string";
  }
  return a;
}

// formatPrintf fills `format` with %s, %d, %v (and %%) from args.
std::string formatPrintf(std::string_view format, std::span<const fmtArg> args);

struct entryBuf;
struct dailyRef;
}  // namespace internal

// LogEntry is one entry under construction. Every field method returns the entry itself so
// calls chain; Write completes it and hands the line on. An entry below the logger's
// threshold is a do-nothing entry that owns no buffer. An entry belongs to one thread and is
// written at most once; destroying it unwritten discards it. Move-only.
class LogEntry {
 public:
  LogEntry() = default;
  LogEntry(LogEntry&& o) noexcept;
  LogEntry& operator=(LogEntry&& o) noexcept;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  ~LogEntry();

  // Live reports whether the entry will be written (false for a dropped entry).
  bool Live() const { return buf_ != nullptr; }

  // Svc adds "subsystem"; Fn adds "fn".
  LogEntry& Svc(std::string_view name) { return Str("subsystem", name); }
  LogEntry& Fn(std::string_view name) { return Str("fn", name); }
  // Error adds "error" with the error's text; nothing for no error.
  LogEntry& Error(const base::Error& err);
  // Str adds a string field, also when the value is empty.
  LogEntry& Str(std::string_view key, std::string_view value);
  // StrOpt adds a string field only when the value is not empty.
  LogEntry& StrOpt(std::string_view key, std::string_view value);
  // Strs adds an array of strings; nothing for an empty list.
  LogEntry& Strs(std::string_view key, std::span<const std::string> values);
  LogEntry& Strs(std::string_view key, std::initializer_list<std::string_view> values);
  LogEntry& Bool(std::string_view key, bool b);

  // Num adds a JSON number: integers in decimal, float and double in their shortest form;
  // any other type, and no value, adds the string "NAN".
  template <class T>
  LogEntry& Num(std::string_view key, const T& v) {
    if (!buf_) return *this;
    if constexpr (std::is_same_v<T, bool> || !std::is_arithmetic_v<T>) {
      return numNaN(key);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return numInt(key, static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return numUint(key, static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, float>) {
      return numFloat32(key, v);
    } else {
      return numFloat64(key, static_cast<double>(v));
    }
  }
  LogEntry& Num(std::string_view key) { return buf_ ? numNaN(key) : *this; }

  // Comment adds "comment" filled printf-style (%s, %d, %v, %%); an empty format adds
  // nothing, a format without verbs is used unchanged.
  template <class... A>
  LogEntry& Comment(std::string_view format, const A&... args) {
    if (!buf_ || format.empty()) return *this;
    if constexpr (sizeof...(A) == 0) {
      return Str("comment", format);
    } else {
      const internal::fmtArg a[] = {internal::makeFmtArg(args)...};
      return Str("comment", internal::formatPrintf(format, a));
    }
  }
  // Strf adds a string field formatted like Comment.
  template <class... A>
  LogEntry& Strf(std::string_view key, std::string_view format, const A&... args) {
    if (!buf_) return *this;
    if constexpr (sizeof...(A) == 0) {
      return Str(key, internal::formatPrintf(format, {}));
    } else {
      const internal::fmtArg a[] = {internal::makeFmtArg(args)...};
      return Str(key, internal::formatPrintf(format, a));
    }
  }

  // Any adds a generic JSON value; Struct is the same under its own name.
  LogEntry& Any(std::string_view key, const base::JSON& value);
  LogEntry& Struct(std::string_view key, const base::JSON& value) { return Any(key, value); }
  // Anys adds one field per member, in key order.
  LogEntry& Anys(const std::map<std::string, base::JSON>& fields);
  // Array adds an array of one-member objects, one per map member, in key order.
  LogEntry& Array(std::string_view key, const std::map<std::string, base::JSON>& members);
  // Fields adds the given key/value pairs in order.
  LogEntry& Fields(std::span<const std::pair<std::string, base::JSON>> fields);
  // Bytes adds the bytes as a string; Hex as lower-case hex digits.
  LogEntry& Bytes(std::string_view key, std::string_view bytes) { return Str(key, bytes); }
  LogEntry& Hex(std::string_view key, std::string_view bytes);

  // The access-log fields below use the keys the W3C file format reads.
  LogEntry& CliIP(std::string_view ip) { return Str("clientIp", ip); }
  LogEntry& CliIPs(std::string_view ip) { return Str("clientIp", ip); }
  LogEntry& CliPort(int port) { return Num("clientPort", port); }
  LogEntry& SrvIP(std::string_view ip) { return Str("serverIp", ip); }
  LogEntry& SrvIPs(std::string_view ip) { return Str("serverIp", ip); }
  LogEntry& SrvPort(int port) { return Num("serverPort", port); }
  LogEntry& Mtd(std::string_view method) { return Str("method", method); }
  LogEntry& Proto(std::string_view protocol) { return Str("protocol", protocol); }
  LogEntry& Sess(std::string_view session) { return Str("sessionId", session); }
  LogEntry& Status(int status) { return Num("statusCode", status); }
  LogEntry& User(std::string_view user) { return Str("username", user); }
  LogEntry& Tag(std::string_view tag) { return Str("tag", tag); }

  // Dur adds a duration in milliseconds (a number); DurHuman as text such as "1.5s".
  LogEntry& Dur(std::string_view key, std::chrono::nanoseconds d);
  LogEntry& DurHuman(std::string_view key, std::chrono::nanoseconds d);
  // Time adds a point in time as "YYYY-MM-DD hh:mm:ss.mmm" in UTC.
  LogEntry& Time(std::string_view key, std::chrono::system_clock::time_point t);

  // The latency fields measure from `start` to now on start's clock: Latm in milliseconds
  // ("latencyMillisec"), Lats in seconds ("latencySec"), Lath as text ("latencyHuman"),
  // Latmh and Latsh both the number and the text.
  template <class Clock, class D>
  LogEntry& Latm(std::chrono::time_point<Clock, D> start) {
    return buf_ ? latency(Clock::now() - start, true, false, false) : *this;
  }
  template <class Clock, class D>
  LogEntry& Lats(std::chrono::time_point<Clock, D> start) {
    return buf_ ? latency(Clock::now() - start, false, true, false) : *this;
  }
  template <class Clock, class D>
  LogEntry& Lath(std::chrono::time_point<Clock, D> start) {
    return buf_ ? latency(Clock::now() - start, false, false, true) : *this;
  }
  template <class Clock, class D>
  LogEntry& Latmh(std::chrono::time_point<Clock, D> start) {
    return buf_ ? latency(Clock::now() - start, true, false, true) : *this;
  }
  template <class Clock, class D>
  LogEntry& Latsh(std::chrono::time_point<Clock, D> start) {
    return buf_ ? latency(Clock::now() - start, false, true, true) : *this;
  }

  // Func adds "func" with the calling function's name; FromFunc adds "from" with the
  // caller's file:line. Both add nothing when `on` is false.
  LogEntry& Func(bool on, std::source_location loc = std::source_location::current());
  LogEntry& FromFunc(bool on, std::source_location loc = std::source_location::current());
  // Stack has no portable stack source here and adds nothing.
  LogEntry& Stack() { return *this; }
  // TypeOf adds the name of the value's type.
  template <class T>
  LogEntry& TypeOf(std::string_view key, const T&) {
    return buf_ ? typeOf(key, typeid(T)) : *this;
  }

  // Write completes the entry and hands the line to the writer of the configuration under
  // which it was begun. Errors of the destination never reach the caller.
  void Write();

 private:
  friend class loggerImpl;
  LogEntry(internal::entryBuf* buf, std::shared_ptr<AsyncWriter> w, Severity level,
           std::shared_ptr<internal::dailyRef> daily);
  LogEntry& numInt(std::string_view key, int64_t v);
  LogEntry& numUint(std::string_view key, uint64_t v);
  LogEntry& numFloat64(std::string_view key, double v);
  LogEntry& numFloat32(std::string_view key, float v);
  LogEntry& numNaN(std::string_view key);
  LogEntry& latency(std::chrono::nanoseconds d, bool ms, bool s, bool human);
  LogEntry& typeOf(std::string_view key, const std::type_info& t);
  void key(std::string_view k);

  internal::entryBuf* buf_ = nullptr;
  std::shared_ptr<AsyncWriter> writer_;
  Severity level_ = SeverityInfo;
  std::shared_ptr<internal::dailyRef> daily_;  // only when the configuration rotates daily
};

// Logger is what the program logs through. All operations are thread-safe.
class Logger {
 public:
  virtual ~Logger() = default;
  // Close flushes and closes the current destination (waiting at most about two stall
  // periods of 3 seconds for a hung one); entries written afterwards vanish. A second
  // Close returns at once.
  virtual void Close() = 0;
  virtual LogEntry Dbg() = 0;
  virtual LogEntry Err() = 0;
  // Flush waits until the lines handed over so far have been written, giving up when the
  // destination makes no progress for 3 seconds.
  virtual void Flush() = 0;
  virtual LogEntry Inf() = 0;
  // Reconfigure applies the options on top of the current settings and rebuilds the
  // destination. On a validation or build error the logger keeps its previous settings and
  // writers and the error is returned. It also reopens a closed logger.
  virtual base::Error Reconfigure(std::vector<LoggerOption> opts) = 0;
  virtual LogEntry Sev(Severity s) = 0;
  virtual LogEntry Trc() = 0;
  virtual LogEntry Wrn() = 0;
  // ChainSignatureActive reports whether lines are being signed.
  virtual bool ChainSignatureActive() = 0;
  // RequestAnchor asks the signing writer for an anchor of the current segment now.
  virtual void RequestAnchor() = 0;
};

// New creates a logger named after `softwareName` (sanitized, "log" when nothing is left)
// writing to standard error at severity info, then applies `opts` through Reconfigure. It
// returns Reconfigure's error, and no logger, when they are invalid.
base::Result<std::shared_ptr<Logger>> New(std::string_view softwareName, std::vector<LoggerOption> opts = {});

// sanitizeSoftwareName keeps only ASCII letters, digits, '-', '_' and '.'.
std::string sanitizeSoftwareName(std::string_view name);

}  // namespace torv::loglib
