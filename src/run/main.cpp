// dorvex: converts 15/16-bit true-color TGA images into 256-color PCX images.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "run/driver.hpp"
#include "run/thread_setting.hpp"

int main(int argc, char** argv) {
  // A file-size limit must surface as a failed write that the converter
  // reports, not kill the whole batch.
  std::signal(SIGXFSZ, SIG_IGN);
  // Nor must a console nobody reads any more (`dorvex ... | head -1`): the
  // messages are then lost, but every file is still converted.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = dorvex::run_program(argc, argv, dorvex::thread_count_from_environment(), stdout);
  std::fflush(stdout);
  std::exit(status);
}
