// Prints the installer kind this executable reads from its own marker; the
// packaging-step test rewrites a copy of it and runs the copy.
#include <cstdio>
#include <string>

#include "update/build_facts.h"

int main() {
  std::puts(std::string(velmora::update::compiled_installer_kind()).c_str());
  return 0;
}
