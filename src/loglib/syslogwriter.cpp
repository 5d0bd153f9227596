/*
 * Formats log lines as syslog messages and sends them over TCP, UDP or unix sockets, dialling on
 * the first write and again after a failed one. WriteEntry holds clientMu_ while the text is built
 * in msg_ and sent through clientConn_, which is the socket or a facilityConn that rewrites the
 * priority on the way. The bare socket is also kept in conn_ under mu_, so Interrupt can reach it
 * while a writer is blocked. Sockets are non-blocking and wait in poll beside an event descriptor,
 * which lets a cancel or a close end the wait. Cancelling is final: later dials fail.
 */
#include "loglib/internal/syslogwriter.h"

#include "base/oserror.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

namespace torv::loglib {
namespace {

std::string sysErr(int err) { return base::ErrnoText(err); }

// fdGuard closes a descriptor unless released.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int release() { return std::exchange(fd, -1); }
};

// netConn is a non-blocking socket whose writes wait in poll, so Close from another thread
// wakes a blocked write through an event descriptor. The descriptors are released only by
// the destructor, never while another thread may still poll them.
class netConn final : public syslogConn {
 public:
  // Takes ownership of fd. If eventfd fails, intr_ is negative and Write polls the socket alone.
  netConn(int fd, std::string what) : fd_(fd), what_(std::move(what)), intr_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~netConn() override {
    ::close(fd_);
    if (intr_ >= 0) ::close(intr_);
  }

  // Sends all of b or fails: after a partial send of 4 out of 10 bytes the loop goes on at offset
  // 4. An empty b returns 0 without a send.
  base::Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    while (done < b.size()) {
      // Checked on each pass, so a writer woken from poll by Close ends here instead of sending
      // again.
      if (closed_.load()) return base::Fail("write " + what_ + ": use of closed network connection");
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
      // process.
      const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail("write " + what_ + ": " + sysErr(errno));
      // The event descriptor is not read back, so once Close has written to it, it stays readable
      // and a poll that starts late returns at once.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {intr_, POLLIN, 0}};
      if (::poll(p, intr_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        return base::Fail("write " + what_ + ": " + sysErr(errno));
      }
    }
    return done;
  }

  base::Error Close() override {
    // The exchange makes a second Close do nothing. The flag is set before the wake-up below,
    // since a woken writer looks at it first.
    if (closed_.exchange(true)) return {};
    if (intr_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(intr_, &one, sizeof one);
    }
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  // Gives the local address the socket is bound to as text. It is empty when getsockname fails or
  // the family is not IPv4 or IPv6, because buf then stays zeroed.
  std::string localHost() override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }

 private:
  int fd_;
  std::string what_;
  int intr_;
  std::atomic<bool> closed_{false};
};

// connectFd connects a non-blocking socket, waiting in poll for the connect or for the
// cancel descriptor to become readable. 0 or an errno value.
int connectFd(int fd, const sockaddr* addr, socklen_t len, int cancelFd) {
  if (::connect(fd, addr, len) == 0) return 0;
  // After EINPROGRESS or EINTR the connect goes on in the background, so its end is awaited below
  // rather than calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The cancel is looked at first, so it wins when both descriptors are ready.
    if (p[1].revents != 0) return ECANCELED;
    if (p[0].revents != 0) break;
  }
  // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // which, with 0 for success.
  int err = 0;
  socklen_t elen = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return errno;
  return err;
}

// kindOf fills these fields by position, so their order must match its initialisers.
struct netKind {
  int family = AF_UNSPEC;
  int type = SOCK_STREAM;
  bool unixDomain = false;
  bool known = true;
};

netKind kindOf(const std::string& network) {
  if (network == "tcp") return {AF_UNSPEC, SOCK_STREAM, false, true};
  if (network == "tcp4") return {AF_INET, SOCK_STREAM, false, true};
  if (network == "tcp6") return {AF_INET6, SOCK_STREAM, false, true};
  if (network == "udp") return {AF_UNSPEC, SOCK_DGRAM, false, true};
  if (network == "udp4") return {AF_INET, SOCK_DGRAM, false, true};
  if (network == "udp6") return {AF_INET6, SOCK_DGRAM, false, true};
  if (network == "unix") return {AF_UNIX, SOCK_STREAM, true, true};
  if (network == "unixgram") return {AF_UNIX, SOCK_DGRAM, true, true};
  if (network == "unixpacket") return {AF_UNIX, SOCK_SEQPACKET, true, true};
  // An unlisted name is marked as not known, and dialContext refuses it before it opens a socket.
  return {AF_UNSPEC, SOCK_STREAM, false, false};
}

// Splits at the last colon, so "[::1]:514" gives host "::1" and port "514". An address with no
// colon or an empty port is refused; an empty host is accepted.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// dialAddrs tries each resolved address in turn; the connection, or the errno of the last.
int dialAddrs(const netKind& k, const std::string& address, int cancelFd, int& out) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return EINVAL;
  addrinfo hints{};
  hints.ai_family = k.family;
  hints.ai_socktype = k.type;
  addrinfo* res = nullptr;
  // With a null host and no AI_PASSIVE flag, getaddrinfo gives the loopback address, so ":514"
  // dials this machine.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return EHOSTUNREACH;
  }
  int err = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The guard lives for one pass, so a socket that fails to connect is closed before the next
    // address is tried.
    fdGuard fd{::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol)};
    if (fd.fd < 0) {
      err = errno;
      continue;
    }
    err = connectFd(fd.fd, a->ai_addr, a->ai_addrlen, cancelFd);
    if (err == 0) {
      out = fd.release();
      break;
    }
    // A cancel ends the whole dial; trying further addresses would meet the same readable
    // cancelFd.
    if (err == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  return err;
}

int dialUnix(const netKind& k, const std::string& path, int cancelFd, int& out) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equal length is refused too, which keeps room for the zero byte that ends the path in the
  // zeroed sa.
  if (path.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
  std::memcpy(sa.sun_path, path.data(), path.size());
  fdGuard fd{::socket(AF_UNIX, k.type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return errno;
  const int err = connectFd(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, cancelFd);
  if (err == 0) out = fd.release();
  return err;
}

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the last two decimal digits of a non-negative v: 7 gives "07" and 2026 would give "26".
void appendTwoDigits(std::string& s, long v) {
  s += static_cast<char>('0' + v / 10 % 10);
  s += static_cast<char>('0' + v % 10);
}

std::tm localTm(std::chrono::system_clock::time_point t) {
  return base::CivilTime(std::chrono::system_clock::to_time_t(t), true);
}

void appendClock(std::string& s, const std::tm& tm) {
  appendTwoDigits(s, tm.tm_hour);
  s += ':';
  appendTwoDigits(s, tm.tm_min);
  s += ':';
  appendTwoDigits(s, tm.tm_sec);
}

// appendStamp writes "Nov  4 15:27:59" (local syslog) in local time.
void appendStamp(std::string& s, std::chrono::system_clock::time_point t) {
  const std::tm tm = localTm(t);
  s += months[tm.tm_mon];
  s += ' ';
  // The day is padded with a space, not a zero, so the stamp keeps its width.
  s += tm.tm_mday < 10 ? ' ' : static_cast<char>('0' + tm.tm_mday / 10);
  s += static_cast<char>('0' + tm.tm_mday % 10);
  s += ' ';
  appendClock(s, tm);
}

// appendRFC3339 writes "2026-11-04T15:27:59Z" or with the local offset "+01:00".
void appendRFC3339(std::string& s, std::chrono::system_clock::time_point t) {
  const std::tm tm = localTm(t);
  const int year = tm.tm_year + 1900;
  // The year goes out in two halves: 2026 is written as 20 and then 26.
  appendTwoDigits(s, year / 100);
  appendTwoDigits(s, year % 100);
  s += '-';
  appendTwoDigits(s, tm.tm_mon + 1);
  s += '-';
  appendTwoDigits(s, tm.tm_mday);
  s += 'T';
  appendClock(s, tm);
  // tm_gmtoff is in seconds east of UTC. An offset of -12600 becomes -210 minutes, then the sign,
  // 3 hours and 30 minutes: "-03:30".
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    s += 'Z';
    return;
  }
  s += off < 0 ? '-' : '+';
  // The sign is already written, and appendTwoDigits needs a value that is not negative.
  if (off < 0) off = -off;
  appendTwoDigits(s, off / 60);
  s += ':';
  appendTwoDigits(s, off % 60);
}

// Gives one digit, the shape facilityConn::Write looks for between the angle brackets. A severity
// without a case of its own counts as informational, 6.
char priorityDigit(Severity level) {
  switch (level) {
    case SeverityTrace:
    case SeverityDebug: return '7';
    case SeverityWarning: return '4';
    case SeverityError: return '3';
    default: return '6';
  }
}

}  // namespace

// The name is worked out on the first call and kept for the life of the process, so a random
// suffix stays the same from line to line.
const std::string& syslogHostname() {
  static const std::string name = [] {
    // gethostname gets one byte less than the buffer holds, so the text ends in a zero even when
    // the name is cut.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && !std::string_view(buf).starts_with("localhost")) {
      return std::string(buf);
    }
    std::random_device rd;
    return "localhost-" + std::to_string(std::uniform_int_distribution<int>(0, 999999)(rd));
  }();
  return name;
}

base::Result<std::shared_ptr<syslogConn>> dialContext(const base::Context& ctx, const std::string& network,
                                                      const std::string& address) {
  const std::string what = network + " " + address;
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(err, "dial " + what));
  const netKind k = kindOf(network);
  if (!k.known) return base::Fail("dial " + network + ": unknown network " + network);
  // Declared outside the block that holds cb, so the descriptor is still open when cb, whose
  // callback writes to it, is destroyed.
  fdGuard cancelFd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (cancelFd.fd < 0) return base::Fail("dial " + what + ": " + sysErr(errno));
  int fd = -1;
  int err;
  {
    auto cb = ctx.OnDone([efd = cancelFd.fd] {
      const uint64_t one = 1;
      (void)!::write(efd, &one, sizeof one);
    });
    err = k.unixDomain ? dialUnix(k, address, cancelFd.fd, fd) : dialAddrs(k, address, cancelFd.fd, fd);
  }
  // connectFd gives ECANCELED when cancelFd fires; the context's own error is then reported in
  // place of the errno text.
  if (err == ECANCELED) {
    auto cerr = ctx.Err();
    return base::Fail(cerr ? base::Wrap(cerr, "dial " + what) : base::Error::New("dial " + what + ": canceled"));
  }
  if (err != 0) return base::Fail("dial " + what + ": " + sysErr(err));
  return std::shared_ptr<syslogConn>(std::make_shared<netConn>(fd, what));
}

base::Result<size_t> facilityConn::Write(std::string_view b) {
  // Matches a one-digit priority such as "<3>"; other text passes through unchanged. With facility
  // 16, "<6>" becomes 16 * 8 + 6, so "<134>".
  if (b.size() > 2 && b[0] == '<' && b[2] == '>' && b[1] >= '0' && b[1] <= '7') {
    std::string out = "<" + std::to_string(facility_ * 8 + (b[1] - '0'));
    out.append(b.substr(2));
    if (auto r = c_->Write(out); !r) return base::Fail(r.error());
    // Reports the caller's length, not the longer one sent, so the count matches what was passed
    // in.
    return b.size();
  }
  return c_->Write(b);
}

syslogWriter::syslogWriter(std::string network, std::string address, std::string tag, std::string marker,
                           int facility, clockFunc clock)
    : network_(std::move(network)),
      address_(std::move(address)),
      tag_(std::move(tag)),
      marker_(std::move(marker)),
      facility_(facility),
      clock_(std::move(clock)),
      ctx_(base::Context::Background()) {
  // WithCancel gives the context and its cancel function together, so ctx_ first holds a
  // placeholder. No connection is made here.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

syslogWriter::~syslogWriter() {
  cancel_();
  std::lock_guard l(clientMu_);
  if (clientConn_) clientConn_->Close();
}

base::Result<std::shared_ptr<syslogConn>> syslogWriter::dial() {
  auto c = dialContext(ctx_, network_, address_);
  if (!c) return c;
  {
    // mu_ is held just for this store. Were it held during the dial, Interrupt would have to wait
    // for the dial to end.
    std::lock_guard l(mu_);
    conn_ = *c;
  }
  // Facility 0 needs no wrapper: 0 * 8 plus the digit is the digit itself.
  if (facility_ == 0) return c;
  return std::shared_ptr<syslogConn>(std::make_shared<facilityConn>(*c, facility_));
}

// Needs clientMu_ held. On failure clientConn_ is left null, so the next WriteEntry dials again.
base::Error syslogWriter::connectLocked() {
  if (clientConn_) {
    clientConn_->Close();
    clientConn_.reset();
  }
  auto c = dial();
  if (!c) return c.error();
  clientConn_ = *c;
  local_ = address_.starts_with("/");
  // The first non-empty name is kept across reconnects. A remote server is given the socket's own
  // address, a local one a name that writeLocked leaves out.
  if (hostname_.empty()) hostname_ = local_ ? syslogHostname() : clientConn_->localHost();
  return {};
}

// Needs clientMu_ held and clientConn_ set. A local message reads "<3>Nov  4 15:27:59 tag[pid]: "
// plus marker and line; a remote one has the RFC 3339 time and the host name instead.
base::Result<size_t> syslogWriter::writeLocked(Severity level, std::string_view line) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  msg_.clear();
  msg_ += '<';
  msg_ += priorityDigit(level);
  msg_ += '>';
  if (local_) {
    appendStamp(msg_, now);
  } else {
    appendRFC3339(msg_, now);
    msg_ += ' ';
    msg_ += hostname_;
  }
  msg_ += ' ';
  msg_ += tag_;
  msg_ += '[';
  msg_ += std::to_string(::getpid());
  msg_ += "]: ";
  msg_ += marker_;
  msg_ += line;
  return clientConn_->Write(msg_);
}

base::Result<size_t> syslogWriter::WriteEntry(Severity level, std::string_view line) {
  std::lock_guard l(clientMu_);
  if (clientConn_) {
    // A failed write is not reported yet: the line is tried once more on a new connection, and the
    // result of that attempt is returned.
    if (auto r = writeLocked(level, line)) return r;
  }
  if (auto err = connectLocked()) return base::Fail(err);
  return writeLocked(level, line);
}

void syslogWriter::Interrupt() {
  // Cancelling comes before the close below, so a writer whose send then fails cannot dial again.
  // clientMu_ is not taken, because a blocked writer holds it.
  cancel_();
  std::shared_ptr<syslogConn> c;
  {
    std::lock_guard l(mu_);
    c = conn_;
  }
  if (c) c->Close();
}

base::Error syslogWriter::Close() {
  // Cancelling first ends a connect in progress, whose caller holds the clientMu_ wanted next.
  cancel_();
  std::lock_guard l(clientMu_);
  base::Error err;
  if (clientConn_) err = clientConn_->Close();
  clientConn_.reset();
  return err;
}

}  // namespace torv::loglib
