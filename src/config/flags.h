// The command line: the config record, the option syntax and value forms,
// the usage text, -version and the exact error messages with their statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stormtap {

struct config {
  std::vector<std::string> logs;
  std::string addr;
  int32_t port = 8080;
  int32_t maxConns = 50000;
  int32_t maxMemMB = 256;
  double minFree = 10.0;
  bool fromStart = false;
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  std::string webDir;
  bool noWeb = false;
  std::string cors = "*";
  std::chrono::nanoseconds clientTTL = std::chrono::seconds(30);
  int32_t maxClient = 1000;
};

// What parsing a command line comes to: either a config to run with, or an
// answer to print and an exit status.
struct FlagsOutcome {
  bool exit = false;  // true: print out/err and end with status
  int status = 0;
  std::string out;    // for standard output
  std::string err;    // for standard error
  config cfg;         // valid when exit is false
};

// Pure: parses the arguments after the program name.
FlagsOutcome parseArgs(const std::vector<std::string>& args);

// The usage text exactly as printed for -h and on errors.
std::string usageText();

// Parses the process's command line; prints and exits when parseArgs says so.
config parseFlags(int argc, char** argv);

}  // namespace stormtap
