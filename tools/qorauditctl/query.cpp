#include <cstdio>

#include "commands.hpp"

namespace qorauditctl {

int RunQuery(int, char**) {
  std::fprintf(stderr, "qorauditctl: this command is not available in this build\n");
  return 1;
}

}  // namespace qorauditctl
