// moatlinectl: the operator's control tool of the Moatline Firewall Manager.
// The commands are listed in cli.cpp, one file each; `moatlinectl --help`
// prints them. The Redis settings are the daemon's: --env-file FILE, else
// /etc/default/moatline-firewall when it exists, else the environment
// (--from-environment: the environment alone).

#include <getopt.h>

#include <cstdio>
#include <span>

#include "cmd/moatlinectl/cli.h"
#include "platform/runtime/io_thread.h"

namespace moatline::ctl {
namespace {

int run(int argc, char** argv) {
  Cli cli;
  // The global options stop at the command's name ("+"); the command parses
  // the rest, global options included.
  static constexpr option kGlobal[] = {
      {"env-file", required_argument, nullptr, 'E'},
      {"from-environment", no_argument, nullptr, 'F'},
      {"json", no_argument, nullptr, 'J'},
      {"verbose", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, "+:h", kGlobal, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'E':
        cli.envFile = optarg;
        break;
      case 'F':
        cli.fromEnvironment = true;
        break;
      case 'J':
        cli.json = true;
        break;
      case 'V':
        cli.verbose = true;
        break;
      case 'h':
        std::fputs(UsageText().c_str(), stdout);
        return 0;
      case ':':
        return Emit(UsageError("moatlinectl", std::string(argv[optind - 1]) + " needs a value"),
                    cli.json);
      default:
        return Emit(UsageError("moatlinectl", std::string("unknown option ") + argv[optind - 1]),
                    cli.json);
    }
  }
  if (optind >= argc) return Emit(UsageError("moatlinectl", "no command"), cli.json);
  const Command* command = FindCommand(argv[optind]);
  if (command == nullptr) {
    return Emit(UsageError("moatlinectl", std::string("unknown command ") + argv[optind]),
                cli.json);
  }
  std::span<char*> args(argv + optind, argc - optind);
  runtime::StartIoThread();
  Report report = command->run(cli, args);
  return Emit(report, cli.json);
}

}  // namespace
}  // namespace moatline::ctl

int main(int argc, char** argv) { return moatline::ctl::run(argc, argv); }
