/*
 * Checks the syslog writer against sockets opened in the same process, comparing whole messages
 * byte for byte. A listener binds first and a writer is pointed at its address; the kernel queues
 * the connection, so a write can finish before receive accepts it and one thread is enough.
 * Expected times come from strftime, apart from the writer's own formatting. The later tests cover
 * reconnecting, Interrupt, and a logger that must let go of a connect that hangs.
 */
#include "loglib/internal/syslogwriter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/json.h"
#include "loglib/settings.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;

// A UTC time whose one-digit day shows the padding in the local stamp. The 123 ms do not appear in
// either format, as both stop at seconds.
const system_clock::time_point loggedAt = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;

// listener is a real syslog server on loopback: UDP, TCP or a unix stream socket.
class listener {
 public:
  listener(const std::string& network, const std::string& unixPath = "", int backlog = 16) : network_(network) {
    if (network == "unix") {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", unixPath.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      EXPECT_EQ(::listen(fd_, backlog), 0);
      address = unixPath;
      return;
    }
    // The port is left at 0 so the kernel picks a free one; getsockname below reads it back for
    // the address.
    fd_ = ::socket(AF_INET, network == "udp" ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    if (network == "tcp") {
      EXPECT_EQ(::listen(fd_, backlog), 0);
    }
    address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~listener() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }

  // pending reports whether a connection waits to be accepted within `wait`.
  bool pending(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // receive reads `n` bytes (one datagram for UDP), accepting a connection when needed.
  std::string receive(size_t n) {
    if (network_ == "udp") {
      // Larger than any UDP payload, so the datagram is not cut. The size n is not used on this
      // path.
      std::string buf(65536, '\0');
      // Failures come back as text, so the caller's comparison fails and shows what went wrong.
      if (!waitReadable(fd_)) return "timeout";
      const ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
      return buf;
    }
    if (conn_ < 0) {
      if (!waitReadable(fd_)) return "no connection";
      conn_ = ::accept(fd_, nullptr, nullptr);
    }
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      if (!waitReadable(conn_)) return out + "<timeout>";
      // Reads no further than n bytes, which leaves the start of a following message in the socket
      // for the next call.
      const ssize_t got = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return out + "<closed>";
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // dropConnection closes the accepted connection.
  void dropConnection() {
    ::close(conn_);
    // Makes the next receive accept a new connection, as the reconnect test needs.
    conn_ = -1;
  }

  std::string address;

 private:
  static bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most five seconds, so a message that does not arrive fails the test instead of
    // hanging it.
    return ::poll(&p, 1, 5000) == 1;
  }
  std::string network_;
  int fd_ = -1;
  int conn_ = -1;
};

std::string rfc3339(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  if (tm.tm_gmtoff == 0) return s + "Z";
  std::strftime(buf, sizeof buf, "%z", &tm);
  // "%z" gives "+0100"; the first three characters, a colon and the last two make "+01:00".
  return s + std::string(buf, 3) + ":" + std::string(buf + 3, 2);
}

std::string stamp(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  // "%e" pads the day with a space, giving "Nov  4" as the writer does.
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

TEST(Syslog, ExactMessages) {
  testing::tempDir dir;
  const std::string pid = std::to_string(::getpid());
  const std::string line = R"({"time":"2026-11-04 15:27:59.123","level":"x","service":"torv-mcp"})"
                           "\n";
  // The priority is facility * 8 plus the severity digit: 16 and info give 128 + 6 = 134, 23 and
  // debug give 184 + 7 = 191. Severity(9) has no digit of its own and falls back to 6.
  struct Case {
    std::string network;
    int facility;
    Severity level;
    std::string tag;
    std::string priority;
  };
  const Case cases[] = {
      {"udp", 0, SeverityError, "torv", "<3>"},   {"tcp", 1, SeverityError, "torv", "<11>"},
      {"unix", 16, SeverityInfo, "torv", "<134>"}, {"udp", 23, SeverityDebug, "torv", "<191>"},
      {"tcp", 16, SeverityWarning, "", "<132>"},  {"unix", 0, SeverityTrace, "", "<7>"},
      {"tcp", 0, Severity(9), "torv", "<6>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + std::to_string(c.facility));
    // Each case has its own socket path, since bind fails on a path that already exists.
    listener l(c.network, dir / ("s" + std::to_string(++n)));
    syslogWriter w(c.network, l.address, c.tag, "@mk ", c.facility, [] { return loggedAt; });
    const std::string head = c.network == "unix" ? stamp(loggedAt) : rfc3339(loggedAt) + " 127.0.0.1";
    const std::string want = c.priority + head + " " + c.tag + "[" + pid + "]: @mk " + line;
    // The first write dials and the second reuses the connection; both must give the same text.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(w.WriteEntry(c.level, line));
      EXPECT_EQ(l.receive(want.size()), want);
    }
    EXPECT_FALSE(w.Close());
  }
}

TEST(Syslog, FailingServersAndReconnects) {
  testing::tempDir dir;
  const std::string path = dir / "sock";
  syslogWriter w("unix", path, "t", "", 0, [] { return loggedAt; });
  // Nothing is bound to the path yet, so the dial fails. The same writer is used again below to
  // show that it recovers by itself.
  const auto refused = w.WriteEntry(SeverityInfo, "{}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial unix " + path + ": no such file or directory");

  listener l("unix", path);
  const std::string head = stamp(loggedAt) + " t[" + std::to_string(::getpid()) + "]: ";
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "{\"n\":1}\n"));
  // The 11 bytes beyond head are "<6>", 3 of them, and the 8 of the JSON line with its line feed.
  EXPECT_EQ(l.receive(head.size() + 11), "<6>" + head + "{\"n\":1}\n");
  l.dropConnection();
  // The broken connection fails the write; the line is sent again on a new one.
  ASSERT_TRUE(w.WriteEntry(SeverityError, "{\"n\":2}\n"));
  EXPECT_EQ(l.receive(head.size() + 11), "<3>" + head + "{\"n\":2}\n");

  // Without a colon there is no port to split off, so the dial fails before a name is looked up.
  syslogWriter bad("tcp", "no-port-here", "t", "", 0);
  EXPECT_FALSE(bad.WriteEntry(SeverityInfo, "{}\n"));
  syslogWriter unknown("carrier-pigeon", "x", "t", "", 0);
  EXPECT_EQ(unknown.WriteEntry(SeverityInfo, "{}\n").error().Text(), "dial carrier-pigeon: unknown network carrier-pigeon");
}

TEST(Syslog, InterruptStopsEveryConnection) {
  listener l("tcp");
  syslogWriter w("tcp", l.address, "t", "", 0);
  // Interrupting before the first write leaves no connection to close, so this checks that the
  // cancelled context alone stops a later dial.
  w.Interrupt();
  const auto r = w.WriteEntry(SeverityInfo, "{}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp " + l.address + ": context canceled");
  // The writer must not have reached the server at all: no connection may be waiting to be
  // accepted.
  EXPECT_FALSE(l.pending(100ms));
}

TEST(Syslog, HungListenerIsAbandonedByReconfigure) {
  // A listener whose accept queue is full: the next connect hangs in the handshake.
  listener l("tcp", "", 0);
  // Takes the place in the accept queue and must stay open until the logger is done. Nothing in
  // this test accepts it.
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(l.address.substr(l.address.find(':') + 1))));
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  auto log = New("torv-mcp", {OptDestination(DstSyslog), OptSyslog("tcp", l.address, "t", "", 3), OptBufferSize(10),
                              internal::optStallPeriod(300ms)})
                 .value();
  for (int i = 0; i < 6; ++i) log->Err().Num("i", i).Write();
  auto fresh = std::make_shared<testing::recorder>();
  const auto start = steady_clock::now();
  // The error must be empty: giving up on the old destination does not make Reconfigure fail.
  ASSERT_FALSE(log->Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(fresh)}));
  EXPECT_LT(steady_clock::now() - start, 5s);  // the connect would hang for minutes
  log->Close();
  ::close(filler);
  const auto lines = fresh->lines();
  // One line in all: the report of what was lost. None of the six lines may turn up at the new
  // destination.
  ASSERT_EQ(lines.size(), 1u);
  const auto v = base::ParseJSON(lines[0]).value();
  EXPECT_EQ(v["subsystem"], "loglib");
  // The line held by the hung connect fails with it; the queued ones are dropped.
  EXPECT_GE(v["droppedLines"].get<double>(), 5);
}

}  // namespace
}  // namespace torv::loglib
