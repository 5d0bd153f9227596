#include "loglib/internal/cleaner.h"
#include "loglib/settings.h"
#include "loglib/internal/filewriter.h"
#include "loglib/internal/signingwriter.h"
#include "loglib/internal/syslogwriter.h"
#include "loglib/internal/w3cformatter.h"

namespace torv::loglib {
namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

retentionSettings retentionOf(const config& c, const std::shared_ptr<signingWriter>& signer) {
  return {c.logDir, c.maxFilesToKeep, c.maxTotalBytes, c.maxAge, c.gzipOnRotation, c.useLocalTime, c.clock, signer};
}

signingSettings signingOf(const config& c) {
  return {c.logName, c.chainSecret, c.useLocalTime, c.chainKeyForFile, c.chainAnchorSink, c.clock};
}

// signedOrConsole is the chain of destinations 1, 2 and 5: console text, or signed JSON
// lines on the same stream when a chain key is set.
builtChain signedOrConsole(const config& c, std::shared_ptr<ByteWriter> w) {
  if (!c.signingRequested()) return {newConsoleWriter(std::move(w), c.colorOutput), nullptr, nullptr};
  auto s = std::make_shared<signingWriter>(std::move(w), signingOf(c));
  s->writeSOAToInner();
  return {s, s, nullptr};
}

base::Result<builtChain> buildFiles(const config& c, const std::shared_ptr<fileCleaner>& cleaner) {
  const std::string link = joinPath(c.logDir, c.logName + (c.formatW3C ? ".log" : ".jsonl"));
  const uint32_t dirMode = c.dirMode & 0777 ? c.dirMode & 0777 : 0755;
  if (auto err = mkdirAll(c.logDir, dirMode)) {
    return base::Fail(base::Error::New("loglib: create log directory " + c.logDir + ": " + err.Text(), err));
  }
  if (c.privateFiles) {
    if (auto err = checkPrivateDir(c.logDir)) return base::Fail(err);
  }
  fileWriterSettings fs;
  fs.link = link;
  fs.mode = c.fileMode & 0777 ? c.fileMode & 0777 : 0644;
  fs.maxSize = c.maxSizeInBytes;
  fs.backups = c.maxFilesToKeep;
  fs.localTime = c.useLocalTime;
  fs.createDirs = true;
  fs.clock = c.clock;
  if (c.privateFiles) {
    fs.exclusive = true;
    fs.dirMode = dirMode;
    fs.removed = c.fileRemovedSink;
  }
  // The cleaner is the logger's retention record, which holds neither the logger nor its
  // writers, so binding it here makes no reference cycle.
  fs.cleaner = [cleaner](const std::string& l, int backups, const std::vector<logFileInfo>& files) {
    cleaner->clean(l, backups, files);
  };
  builtChain b;
  if (c.formatW3C) {
    fs.header = [name = c.logName, clock = c.clock](const std::string&) {
      return w3cHeader(name, clock ? clock() : std::chrono::system_clock::now());
    };
  }
  b.fileWriter = std::make_shared<rotatingFileWriter>(std::move(fs));
  b.chain = c.formatW3C ? newConsoleWriter(b.fileWriter, false, w3cFormatter(c.clock))
                        : std::static_pointer_cast<EntryWriter>(b.fileWriter);
  if (c.signingRequested()) {
    b.signer = std::make_shared<signingWriter>(b.fileWriter, signingOf(c));
    cleaner->update(retentionOf(c, b.signer));
    b.signer->writeSOAToInner();
    // Installed after the first SOA line, so only the files opened later are marked.
    b.fileWriter->setHeader([weak = std::weak_ptr<signingWriter>(b.signer)](const std::string&) {
      if (auto s = weak.lock()) s->markRotated();
      return std::string();
    });
    b.chain = b.signer;
  } else {
    cleaner->update(retentionOf(c, nullptr));
  }
  if (c.debugToStderr) b.chain = newFanOut({b.chain, newConsoleWriter(newBorrowedWriter(stderrWriter()), c.colorOutput)});
  return b;
}

base::Result<builtChain> buildDestination(const config& c, const std::shared_ptr<fileCleaner>& cleaner) {
  switch (c.dest) {
    case DstDiscard: return builtChain{newConsoleWriter(discardWriter(), c.colorOutput), nullptr, nullptr};
    case DstStdout: return signedOrConsole(c, newBorrowedWriter(stdoutWriter()));
    case DstStderr: return signedOrConsole(c, newBorrowedWriter(stderrWriter()));
    // The caller's writer is borrowed: options accumulate, so the next configuration
    // usually writes to the same writer, and closing it with the old chain would silence it.
    // Closing it is the caller's business, as for destination 6.
    case DstCustomWriter: return signedOrConsole(c, newBorrowedWriter(c.customWriter));
    case DstCustomJSON: {
      if (!c.signingRequested()) return builtChain{newStreamAdapter(c.customWriter), nullptr, nullptr};
      auto s = std::make_shared<signingWriter>(c.customWriter, signingOf(c));
      s->writeSOAToInner();
      return builtChain{s, s, nullptr};
    }
    case DstFile: return buildFiles(c, cleaner);
    case DstSyslog:
      return builtChain{std::make_shared<syslogWriter>(c.network, c.address, c.tag, c.marker, c.facility, c.clock),
                        nullptr, nullptr};
    case DstSingleFile: {
      fileWriterSettings fs;
      fs.link = c.singleFilePath;
      fs.mode = 0600;
      fs.createDirs = true;
      fs.clock = c.clock;
      return builtChain{std::make_shared<rotatingFileWriter>(std::move(fs)), nullptr, nullptr};
    }
  }
  return base::Fail("log destination " + std::to_string(static_cast<int>(c.dest)) + " is not supported");
}

}  // namespace

base::Result<builtChain> buildChain(const config& c, const std::shared_ptr<fileCleaner>& cleaner) {
  auto b = buildDestination(c, cleaner);
  if (b && c.writeResultSink) b->chain = newResultReporter(b->chain, c.writeResultSink);
  return b;
}

}  // namespace torv::loglib
