/*
 * Passes the arguments to run(), which never returns to main.
 */
#include <span>

#include "shell/startup.h"

int main(int argc, char** argv) {
  velmora::shell::run(std::span<char*>(argv, static_cast<std::size_t>(argc)));
}
