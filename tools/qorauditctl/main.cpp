// qorauditctl: command-line tool for users and operators of qorauditd.
#include <cstdio>
#include <cstring>

#include "commands.hpp"

namespace {

struct Command {
  const char* name;
  int (*run)(int, char**);
  const char* help;
};

// usage lists the commands in this order, and main picks one by exact comparison of argv[1] with
// each name.
const Command kCommands[] = {
    {"init-db", qorauditctl::RunInitDb,
     "create the audit tables on the configured engine when missing"},
    {"write", qorauditctl::RunWrite, "send one audit entry to the daemon"},
    {"query", qorauditctl::RunQuery, "query stored audit entries"},
};

void usage(FILE* out) {
  std::fprintf(out, "usage: qorauditctl COMMAND [OPTIONS]\n\ncommands:\n");
  for (const auto& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.help);
  std::fprintf(out, "\nRun 'qorauditctl COMMAND --help' for the options of a command.\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Running with no command at all is a usage error, status 2.
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    usage(stdout);
    return 0;
  }
  for (const auto& c : kCommands) {
    // The subcommand receives only the arguments after its name, and its return value becomes the
    // exit status.
    if (!std::strcmp(argv[1], c.name)) return c.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "qorauditctl: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
