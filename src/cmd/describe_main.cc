// Writes what the package installs about the options: the configuration file for
// /etc/default, or the manual page's ENVIRONMENT section for help2man.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "cmd/describe.h"

int main(int argc, char** argv) {
  const std::string_view what = argc == 3 ? argv[1] : "";
  if (what != "defaults" && what != "man-environment") {
    std::fprintf(stderr, "usage: %s defaults|man-environment OUTPUT\n", argv[0]);
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << (what == "defaults" ? tarvel::cmd::DefaultsFile() : tarvel::cmd::ManEnvironment());
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
