#include "app/run.h"

#include <iostream>

#include "app/osfile.h"
#include "app/severity.h"
#include "version/version.h"

namespace torv::app {

int run(std::span<const std::string> args) {
  auto readfile = [](const std::string& path) { return ReadWholeFile(path, MaxTokenFileSize); };
  return run(args, osGetenv, readfile, std::cout, std::cerr);
}

int run(std::span<const std::string> args, const config::Getenv& getenv, const config::ReadFile& readfile,
        std::ostream& out, std::ostream& err) {
  config::ParseResult parsed = config::Parse(args, getenv, readfile);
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
  [[maybe_unused]] int level = severity(cfg.LogLevel);
  // The logger and the serving sequence start here once they exist; until then a valid
  // configuration must not look as if it were being served.
  err << "torv-mcp: serving is not built yet\n" << std::flush;
  return 1;
}

}  // namespace torv::app
