// stormtap-syslogsend: a syslog sender for benchmarks. Sends the lines of a
// file, over and over, as syslog messages to one address until a message
// count is reached, as fast as the transport takes them or at a set rate,
// and prints what it sent and how long it took.
//
//   stormtap-syslogsend -lines FILE -to tcp://127.0.0.1:5140 -count N
//                       [-framing octet|lf] [-rate N] [-hosts N]
//
// Messages are in the BSD form nginx writes,
// "<190>Jun 14 10:15:02 webK nginx: LINE", with K cycling over -hosts host
// names (default 1). Over TCP they are framed by octet counting (default) or
// by line feeds; over UDP each is one datagram. The output is one line:
// "sent N messages (B bytes) in S s: R messages/s".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string lines;
  bool udp = false;
  std::string host = "127.0.0.1";
  int port = 0;
  uint64_t count = 0;
  bool octet = true;
  double rate = 0;  // messages per second; 0: as fast as possible
  int hosts = 1;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "stormtap-syslogsend: %s\nuse: stormtap-syslogsend -lines FILE "
               "-to tcp://HOST:PORT|udp://HOST:PORT -count N [-framing "
               "octet|lf] [-rate N] [-hosts N]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
    const std::string v = argv[++i];
    if (a == "-lines") {
      o.lines = v;
    } else if (a == "-to") {
      const bool udp = v.rfind("udp://", 0) == 0;
      if (!udp && v.rfind("tcp://", 0) != 0)
        Usage("-to needs tcp:// or udp://");
      o.udp = udp;
      const std::string hp = v.substr(6);
      const size_t colon = hp.rfind(':');
      if (colon == std::string::npos) Usage("-to needs a port");
      o.host = hp.substr(0, colon);
      o.port = std::atoi(hp.c_str() + colon + 1);
    } else if (a == "-count") {
      o.count = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "-framing") {
      if (v != "octet" && v != "lf") Usage("-framing is octet or lf");
      o.octet = v == "octet";
    } else if (a == "-rate") {
      o.rate = std::strtod(v.c_str(), nullptr);
    } else if (a == "-hosts") {
      o.hosts = std::max(1, std::atoi(v.c_str()));
    } else {
      Usage(("unknown option " + a).c_str());
    }
  }
  if (o.lines.empty() || o.port <= 0 || o.count == 0)
    Usage("-lines, -to and -count are needed");
  return o;
}

// The messages, one per line of the file, each with a host name from the
// cycle; over TCP each carries its framing.
std::vector<std::string> Messages(const Options& o) {
  std::ifstream in(o.lines);
  if (!in) Usage(("cannot read " + o.lines).c_str());
  std::vector<std::string> out;
  int k = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string m =
        "<190>Jun 14 10:15:02 web" + std::to_string(k + 1) + " nginx: " + line;
    k = (k + 1) % o.hosts;
    if (!o.udp) m = o.octet ? std::to_string(m.size()) + " " + m : m + "\n";
    out.push_back(std::move(m));
  }
  if (out.empty()) Usage("the lines file is empty");
  return out;
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const std::vector<std::string> msgs = Messages(o);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1)
    Usage("the host must be an IPv4 address");
  const int fd = ::socket(AF_INET, o.udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("stormtap-syslogsend: connect");
    return 1;
  }

  // Over TCP every message of the cycle back to back, and where each starts.
  std::string stream;
  std::vector<size_t> starts;
  if (!o.udp) {
    for (const std::string& m : msgs) {
      starts.push_back(stream.size());
      stream += m;
    }
  }

  uint64_t sent = 0, bytes = 0;
  size_t next = 0;
  const double start = Now();
  // Sends up to n more messages in one go; returns how many went out.
  const auto send_some = [&](uint64_t n) -> uint64_t {
    if (o.udp) {
      // One system call for a batch of datagrams.
      constexpr size_t kBatch = 64;
      mmsghdr hdrs[kBatch];
      iovec iov[kBatch];
      const size_t k = std::min<uint64_t>(n, kBatch);
      for (size_t i = 0; i < k; ++i) {
        const std::string& m = msgs[(next + i) % msgs.size()];
        iov[i] = {const_cast<char*>(m.data()), m.size()};
        hdrs[i] = {};
        hdrs[i].msg_hdr.msg_iov = &iov[i];
        hdrs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::sendmmsg(fd, hdrs, static_cast<unsigned>(k), 0);
      if (got < 0) {
        std::perror("stormtap-syslogsend: sendmmsg");
        std::exit(1);
      }
      for (int i = 0; i < got; ++i) bytes += iov[i].iov_len;
      next = (next + static_cast<size_t>(got)) % msgs.size();
      return static_cast<uint64_t>(got);
    }
    // TCP: a run of whole messages straight out of the stream built once,
    // up to 1 MiB per call.
    uint64_t k = 0;
    const size_t from = starts[next];
    size_t to = from;
    while (k < n && to - from < (1 << 20) && (k == 0 || next != 0)) {
      to += msgs[next].size();
      next = (next + 1) % msgs.size();
      ++k;
    }
    std::string_view rest(stream.data() + from, to - from);
    while (!rest.empty()) {
      const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w <= 0) {
        std::perror("stormtap-syslogsend: send");
        std::exit(1);
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
    bytes += to - from;
    return k;
  };

  while (sent < o.count) {
    uint64_t want = o.count - sent;
    if (o.rate > 0) {
      // Keep to the rate: send what is due by now, then sleep a little.
      const auto due = static_cast<uint64_t>((Now() - start) * o.rate) + 1;
      if (due <= sent) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      want = std::min(want, due - sent);
    }
    sent += send_some(want);
  }
  if (!o.udp) ::shutdown(fd, SHUT_WR);
  const double secs = Now() - start;
  std::printf("sent %" PRIu64 " messages (%" PRIu64
              " bytes) in %.3f s: %.0f messages/s\n",
              sent, bytes, secs, static_cast<double>(sent) / secs);
  ::close(fd);
  return 0;
}
