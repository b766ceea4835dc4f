// The command line: the config record, the option table, the usage text,
// -version and the exact error messages with their statuses. The value forms
// the options take are in config/values.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/syslog_endpoint.h"

namespace stormtap {

// The slowest -replay taken: one second of the log per 11.6 days. Slower
// speeds are refused at start-up: their waits would not fit in a count of
// nanoseconds.
inline constexpr double kMinReplaySpeed = 1e-6;

// The settings the server runs with, one field per option (named after it).
struct Config {
  std::vector<std::string> logs;  // -log, split at commas, blanks dropped
  std::string addr;
  int32_t port = 8080;
  int32_t max_conns = 50000;
  int32_t max_mem_mb = 256;  // -max-mem, in MiB
  double min_free = 10.0;    // percent
  bool from_start = false;
  std::chrono::nanoseconds poll = std::chrono::milliseconds(250);
  std::string web_dir;  // -web
  bool no_web = false;
  std::string cors = "*";
  std::chrono::nanoseconds client_ttl = std::chrono::seconds(30);
  int32_t max_clients = 1000;
  // -replay; 0: lines enter as they are read; else at least kMinReplaySpeed.
  double replay_speed = 0;
  // -exclude-path, -exclude-ua, -exclude-ip: RE2 expressions that compiled;
  // empty: off.
  std::string exclude_path;
  std::string exclude_ua;
  std::string exclude_ip;
  bool metrics = false;                // -metrics: serve /metrics
  std::string geoip;                   // MaxMind DB file; empty: no geolocation
  bool anonymize_ip = false;           // -anonymize-ip
  bool public_view = false;            // -public
  std::vector<SyslogEndpoint> syslog;  // -syslog; empty: no listener
  int32_t syslog_max_conns = 256;
  std::chrono::nanoseconds syslog_idle = std::chrono::minutes(5);
  // How the logs are written: -log-format (a preset name or a format
  // string), -log-json-fields, and the format given to one path with
  // -log PATH=FORMAT (in the order of logs; empty: -log-format).
  std::string log_format = "combined";
  std::string log_json_fields;
  std::vector<std::string> log_formats;

  // Who may look: HTTPS with this certificate pair (both or neither; empty:
  // plain HTTP) and the handshake's deadline from the accept
  // (-tls-handshake), and the access tokens' file (empty: no tokens asked).
  std::string tls_cert;
  std::string tls_key;
  std::chrono::nanoseconds tls_handshake = std::chrono::seconds(10);
  std::string auth_file;

  // The NATS JetStream bus: its servers (empty: no bus) and credentials
  // file; the subject every line is published to (empty: none) and whether
  // lines are only published, not stored here; the stream read as an input
  // (empty: none), the subjects of it read (empty: all), the durable
  // consumer's name (empty: none) and how far back a new consumer starts
  // (zero: at new messages; -from-start: at the oldest kept); how many
  // publishes of one input may wait for their acknowledgement.
  std::vector<std::string> nats;
  std::string nats_creds;
  std::string nats_publish;
  bool nats_publish_only = false;
  std::string nats_consume;
  std::string nats_filter;
  std::string nats_durable;
  std::chrono::nanoseconds nats_since{0};
  int32_t nats_window = 1024;
};

// What a command line comes to: either a config to run with, or an answer
// to print and an exit status. Parsing never ends the process itself.
struct FlagsOutcome {
  bool exit = false;  // true: print out and err, then end with status
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
  Config config;    // valid when exit is false
  // The arguments left after the options (a "--" that ended them is not
  // among them): the server runs without them and says so at start-up.
  std::vector<std::string> ignored;
};

// Pure: parses the arguments after the program name. Options end at the
// first argument that is not one, at a lone "-", and after "--"; what is
// left is returned in `ignored`.
FlagsOutcome ParseArgs(const std::vector<std::string>& args);

// The usage text exactly as printed for -h and on errors.
std::string UsageText();

// The process-log line naming the ignored arguments, each quoted.
std::string IgnoredArgsLine(const std::vector<std::string>& ignored);

}  // namespace stormtap
