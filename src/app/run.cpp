#include "app/run.h"

#include <iostream>

#include "app/osfile.h"
#include "app/serve.h"
#include "app/severity.h"
#include "app/signals.h"
#include "app/verify_audit.h"
#include "version/version.h"

namespace torv::app {

int run(std::span<const std::string> args) {
  // Before any thread exists: the stop signals reach only the signal watch, which from
  // this moment ends the process on a stop signal, whatever step it is in.
  BlockStopSignals();
  auto watch = SignalWatch::Start();
  // Without a watch nothing would ever take the blocked signals: leave them their default
  // action, which ends the process too.
  if (!watch) UnblockStopSignals();
  auto readfile = [](const std::string& path) { return ReadWholeFile(path, MaxTokenFileSize); };
  return run(args, osGetenv, readfile, std::cout, std::cerr, watch ? watch->get() : nullptr);
}

int run(std::span<const std::string> args, const config::Getenv& getenv, const config::ReadFile& readfile,
        std::ostream& out, std::ostream& err, SignalWatch* watch, const config::ReadFile& readKey) {
  // A check stopped before it finished has not found the trail intact: from the start on
  // (reading the key may wait on a slow or strange file), a stop signal ends it with the
  // status that says it could not run, never with 0.
  if (watch && config::NamesVerifyAudit(args)) watch->ExitOnSignal(VerifyCannotRun);
  // The audit key is read from the file system itself: whatever reads the token, the key
  // file must be a plain file of its owner alone.
  const config::ReadFile privateKey = [](const std::string& path) { return ReadPrivateFile(path, MaxTokenFileSize); };
  config::ParseResult parsed = config::Parse(args, getenv, readfile, readKey ? readKey : privateKey);
  if (base::Is(parsed.err, config::ErrHelp)) {
    err << parsed.config->Usage << std::flush;
    return 0;
  }
  if (parsed.err) {
    err << "torv-mcp: " << parsed.err.Text() << '\n' << std::flush;
    return 2;
  }
  const config::Config& cfg = *parsed.config;
  if (cfg.Version) {
    out << "torv-mcp " << version::Version << " (built " << version::BuildTime << ", commit " << version::Commit
        << ")\n"
        << std::flush;
    return 0;
  }
  if (!cfg.VerifyAudit.empty()) return verifyAudit(cfg, out, err);
  return serve(cfg, severity(cfg.LogLevel), out, err, watch);
}

}  // namespace torv::app
