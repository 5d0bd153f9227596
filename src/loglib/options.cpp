/*
 * Turns each option into a closure that stores its captured values in a config, and checks the
 * resulting config before a logger is built from it. The setters do no range checks; only the
 * software name is filtered on the way in. Rules that span several fields live in validateOpts,
 * which has to run after the options have been applied because it both rejects and rewrites
 * fields. When two options set the same field, the one applied last wins.
 */
#include "loglib/settings.h"

namespace torv::loglib {

// Drops every byte outside the kept set instead of replacing it, so "my app/1" becomes "myapp1". A
// name with nothing to keep gives an empty string.
std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    // Spelled-out ASCII ranges do not depend on the locale, and the bytes of multi-byte UTF-8
    // characters fall outside them.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    if (keep) out += c;
  }
  return out;
}

LoggerOption OptDestination(Destination d) {
  return [d](config& c) { c.dest = d; };
}
LoggerOption OptSeverity(Severity s) {
  return [s](config& c) { c.severity = s; };
}
LoggerOption OptSoftwareName(std::string_view name) {
  // The name is filtered once, when the option is made, and not again each time it is applied.
  return [n = sanitizeSoftwareName(name)](config& c) {
    // An empty result leaves the current logName in place, which is "log" in a fresh config.
    if (!n.empty()) c.logName = n;
  };
}
LoggerOption OptIOWriter(std::shared_ptr<ByteWriter> w) {
  // The closure shares ownership of the writer and copies the pointer into the config, so the same
  // option can be applied more than once.
  return [w = std::move(w)](config& c) { c.customWriter = w; };
}
LoggerOption OptSingleFile(std::string path) {
  return [p = std::move(path)](config& c) { c.singleFilePath = p; };
}
LoggerOption OptBufferSize(int lines) {
  return [lines](config& c) { c.bufferSize = lines; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](config& c) { c.colorOutput = on; };
}
LoggerOption OptLogDir(std::string dir) {
  return [d = std::move(dir)](config& c) { c.logDir = d; };
}
LoggerOption OptFileMode(uint32_t mode) {
  return [mode](config& c) { c.fileMode = mode; };
}
LoggerOption OptDirMode(uint32_t mode) {
  return [mode](config& c) { c.dirMode = mode; };
}
LoggerOption OptMaxFilesToKeep(int n) {
  return [n](config& c) { c.maxFilesToKeep = n; };
}
LoggerOption OptMaxSizeInBytes(int64_t n) {
  return [n](config& c) { c.maxSizeInBytes = n; };
}
LoggerOption OptMaxTotalBytes(int64_t n) {
  return [n](config& c) { c.maxTotalBytes = n; };
}
LoggerOption OptMaxAge(std::chrono::nanoseconds age) {
  return [age](config& c) { c.maxAge = age; };
}
LoggerOption OptGzipOnRotation(bool on) {
  return [on](config& c) { c.gzipOnRotation = on; };
}
LoggerOption OptUseLocalTime(bool on) {
  return [on](config& c) { c.useLocalTime = on; };
}
LoggerOption OptDebugToStderr(bool on) {
  return [on](config& c) { c.debugToStderr = on; };
}
LoggerOption OptFormatW3C(bool on) {
  return [on](config& c) { c.formatW3C = on; };
}
LoggerOption OptRotateDaily(bool on) {
  return [on](config& c) { c.rotateDaily = on; };
}
LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker,
                       int facility) {
  // Captures by value, because the closure runs after the parameters are gone.
  return [=](config& c) {
    c.network = network;
    c.address = address;
    c.tag = tag;
    c.marker = marker;
    c.facility = facility;
  };
}
LoggerOption OptMultiWriter(std::shared_ptr<ByteWriter> w) {
  return [w = std::move(w)](config& c) { c.customMultiWriter = w; };
}
LoggerOption OptChainSecret(std::string secret) {
  // An empty secret does not request signing by itself; signingRequested also looks at
  // chainKeyForFile.
  return [s = std::move(secret)](config& c) { c.chainSecret = s; };
}
LoggerOption OptChainRequired(bool on) {
  return [on](config& c) { c.chainRequired = on; };
}
LoggerOption OptChainKeyForFile(std::function<std::string(std::string_view, uint64_t)> f) {
  return [f = std::move(f)](config& c) { c.chainKeyForFile = f; };
}
LoggerOption OptChainAnchorSink(std::function<void(const ChainAnchor&)> f) {
  return [f = std::move(f)](config& c) { c.chainAnchorSink = f; };
}
LoggerOption OptWriteResultSink(std::function<void(const base::Error&)> f) {
  return [f = std::move(f)](config& c) { c.writeResultSink = f; };
}
LoggerOption OptPrivateFiles(bool on) {
  return [on](config& c) { c.privateFiles = on; };
}
LoggerOption OptFileRemovedSink(std::function<void(const std::string&)> f) {
  return [f = std::move(f)](config& c) { c.fileRemovedSink = f; };
}
LoggerOption OptClock(std::function<std::chrono::system_clock::time_point()> now) {
  return [now = std::move(now)](config& c) { c.clock = now; };
}

LoggerOption internal::optStallPeriod(std::chrono::nanoseconds period) {
  return [period](config& c) { c.stallPeriod = period; };
}

// Returns the first problem found, or an empty error on success. Defaults are filled in along the
// way, so a refused config may already have been changed.
base::Error validateOpts(config& c) {
  if (c.severity == SeverityNone) {
    return base::Error::New("severity level must be set, and cannot be set to SeverityNone");
  }
  if (c.severity < SeverityTrace || c.severity > SeverityError) {
    return base::Error::New("severity level must be set to one of the predefined values");
  }
  // Only negative values get the default; 0, the initial value in config, is kept.
  if (c.bufferSize < 0) c.bufferSize = 5000;
  if (c.dest == DstFile) {
    if (c.logDir.empty()) return base::Error::New("log directory must be set when logging to file");
    if (c.maxFilesToKeep < 0) c.maxFilesToKeep = 365;
    // As an example, -1 becomes 8388608 bytes (8 MiB) while 0 stays 0.
    if (c.maxSizeInBytes < 0) c.maxSizeInBytes = 8388608;
  }
  if (c.dest == DstSyslog) {
    if (c.network.empty()) return base::Error::New("network must be set when logging to syslog");
    if (c.address.empty()) return base::Error::New("address must be set when logging to syslog");
  }
  // DstCustomJSON has nothing to write to without a writer either, so it is refused the
  // same way rather than handing lines to a missing writer.
  if ((c.dest == DstCustomWriter || c.dest == DstCustomJSON) && !c.customWriter) {
    return base::Error::New("the OptIOWriter setter must be used when logging to custom writer");
  }
  if (c.dest == DstSingleFile && c.singleFilePath.empty()) {
    return base::Error::New("file path must be set when using DstSingleFile; use OptSingleFile");
  }
  // A secret or a key function is enough to trigger these checks. W3C is refused because the
  // signing writer inserts its code before the closing brace of a JSON line.
  if (c.signingRequested()) {
    if (c.dest == DstSyslog) return base::Error::New("chain signature is not supported with DstSyslog");
    if (c.formatW3C) return base::Error::New("chain signature is not supported with W3C format");
  }
  if (c.dest < DstDiscard || c.dest > DstSingleFile) {
    return base::Error::New("log destination " + std::to_string(static_cast<int>(c.dest)) + " is not supported");
  }
  return {};
}

}  // namespace torv::loglib
