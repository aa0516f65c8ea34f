#pragma once

#include "wait_request.h"

enum class ParseOutcome {
  RunWait,     // the request is filled; the wait is to follow
  HelpShown,   // the usage text is written; the run ends with status 0
  ParseFailed  // one failure line is written; the run ends with status 1
};

// Reads the options in argv[1..argc-1] into request. Only "-d", "-s", "-t"
// and "--help" mean anything; every other word is skipped. Writes the usage
// text itself for "--help", and the failure line itself when a value is
// missing or a path does not fit the buffer.
ParseOutcome ParseCommandLine(int argc, const char* const* argv,
                              WaitRequest* request);

// Writes the four-line usage text to standard output.
void PrintUsage();

// The program: parses argv, then waits. Returns the exit status, 0 or 1.
int RunTolvane(int argc, const char* const* argv);
