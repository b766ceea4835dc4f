// The command line: the config record, the option syntax and value forms,
// the usage text, -version and the exact error messages with their statuses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stormtap {

struct Config {
  std::vector<std::string> logs;
  std::string addr;
  int32_t port = 8080;
  int32_t max_conns = 50000;
  int32_t max_mem_mb = 256;
  double min_free = 10.0;
  bool from_start = false;
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  std::string web_dir;
  bool no_web = false;
  std::string cors = "*";
  std::chrono::nanoseconds client_ttl = std::chrono::seconds(30);
  int32_t max_client = 1000;
};

// What parsing a command line comes to: either a config to run with, or an
// answer to print and an exit status.
struct FlagsOutcome {
  bool exit = false;  // true: print out/err and end with status
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
  Config cfg;       // valid when exit is false
};

// Pure: parses the arguments after the program name.
FlagsOutcome ParseArgs(const std::vector<std::string>& args);

// The usage text exactly as printed for -h and on errors.
std::string UsageText();

// Parses the process's command line; prints and exits when parseArgs says so.
Config ParseFlags(int argc, char** argv);

}  // namespace stormtap
