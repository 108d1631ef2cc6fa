/*
 * Takes the process through its start-up in a fixed order. The environment fills the settings
 * before the flags are defined on them, so the usage text shows defaults as the environment left
 * them and the command line has the last word. Help, a parse error and the version each return
 * before startupChecks, so they work without an endpoint or credentials.
 */
#include "cmd/run.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "logger/logger.h"
#include "cmd/checks.h"
#include "cmd/console.h"
#include "cmd/flags.h"
#include "cmd/limits.h"
#include "cmd/serve.h"
#include "cmd/settings.h"
#include "cmd/show_error.h"
#include "notify/reloads.h"

namespace tarvel::cmd {
namespace {

constexpr std::string_view kVersion = TARVEL_VERSION;

}  // namespace

int Run(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tarvel-gw";
  // With argc of 0 the range is empty instead of starting past the end of argv.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  Settings settings = settingsFromEnvironment();
  FlagSet flags(program);
  defineFlags(flags, settings);
  const std::string usage = flags.Usage();
  setUsage(usage);

  const auto parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case FlagSet::Outcome::kHelp:
      writeStderr(usage);
      return 0;
    case FlagSet::Outcome::kError:
      writeStderr(parsed.error + "\n" + usage);
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }

  if (settings.version) {
    writeStdout(Format("%s version %s", program, kVersion));
    return 0;
  }
  logger::Enabled.store(settings.verbose);

  // Before the reload loops start: systemd follows their SIGHUP reloads.
  notify::ReportReloads();
  Sources sources = startupChecks(settings);
  const Limits limits = limitsFrom(settings);
  return serve(settings, std::move(sources), limits);
}

}  // namespace tarvel::cmd
