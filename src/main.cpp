// The executable's entry: the command line's one-shot tasks, else the
// desktop application, which ends the process itself.
#include <string>
#include <vector>

#include "lib/app.h"
#include "lib/cli.h"

int main(int argc, char** argv) {
  // Before anything else, --setup-stt included: it starts children too.
  tv::reset_inherited_process_state();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = tv::run_command_line(args)) return *status;
  tv::run_app();
}
