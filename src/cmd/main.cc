/*
 * Hands the command line to Run and exits with its status.
 */
#include "cmd/run.h"

int main(int argc, char** argv) { return tarvel::cmd::Run(argc, argv); }
