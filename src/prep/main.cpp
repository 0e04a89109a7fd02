// dorvex-prep: makes dorvex's input, TGA images and PCX palette files, from
// the images and palettes other programs write.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "prep/prep_run.hpp"

int main(int argc, char** argv) {
  // A file-size limit must surface as a failed write that is reported.
  std::signal(SIGXFSZ, SIG_IGN);
  const int status = dorvex::run_prep(argc, argv, stdout, stderr);
  std::fflush(stdout);
  std::exit(status);
}
