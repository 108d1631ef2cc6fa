// The gateway process from its command line to the end of serving.
#pragma once

namespace tarvel::cmd {

// Gives the exit status, or ends the process itself on a start-up refusal.
int Run(int argc, char** argv);

}  // namespace tarvel::cmd
