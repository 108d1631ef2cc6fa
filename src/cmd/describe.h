// The options described for people rather than the parser: the packaged configuration file
// (/etc/default/tarvel-gw) and the manual page's ENVIRONMENT section.
#pragma once

#include <string>

namespace tarvel::cmd {

// Every variable, commented out at its built-in default under its help text; a shell or
// systemd reading the file as it is sets nothing.
std::string DefaultsFile();

// roff for help2man's include: one tagged paragraph per variable.
std::string ManEnvironment();

}  // namespace tarvel::cmd
