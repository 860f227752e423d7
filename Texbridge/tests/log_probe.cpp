// A process that logs `count` lines to Texbridge's log file (no Unity host is
// loaded, so each refused init goes to the file) and exits.
#include <cstdlib>

#include "texbridge/texbridge.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int i = 0; i < count; ++i) init(nullptr);
  return 0;
}
