/*
 * Readies the process, then runs the command line, whose result becomes the exit status.
 */
#include "command_line.h"
#include "platform.h"

int main(int argc, char** argv) {
  PlatformStartProcess();
  return RunTolvane(argc, argv);
}
