#pragma once

// The syslog destination: our own syslog client over a connection we dial ourselves, so an
// abandoned destination can stop a hanging connect or write at once. Internal to loglib.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "loglib/internal/filewriter.h"

namespace torv::loglib {

// syslogConn is a connection as the syslog client uses it. Close may be called from any
// thread and makes a Write blocked in another thread return.
class syslogConn {
 public:
  virtual ~syslogConn() = default;
  virtual base::Result<size_t> Write(std::string_view bytes) = 0;
  virtual base::Error Close() = 0;
  // localHost is the host part of the local address ("127.0.0.1"), empty when unknown.
  virtual std::string localHost() = 0;
};

// dialContext connects to `address` over `network` (udp, tcp, unix, unixgram and their
// 4/6 variants); cancelling `ctx` aborts a connect in progress, and a cancelled context
// fails at once without touching the network.
base::Result<std::shared_ptr<syslogConn>> dialContext(const base::Context& ctx, const std::string& network,
                                                      const std::string& address);

// facilityConn writes the facility into the priority of every message: "<6>..." goes out
// as "<134>..." with facility 16. Other bytes pass unchanged.
class facilityConn final : public syslogConn {
 public:
  facilityConn(std::shared_ptr<syslogConn> c, int facility) : c_(std::move(c)), facility_(facility) {}
  base::Result<size_t> Write(std::string_view bytes) override;
  base::Error Close() override { return c_->Close(); }
  std::string localHost() override { return c_->localHost(); }

 private:
  std::shared_ptr<syslogConn> c_;
  int facility_;
};

// syslogWriter sends each entry as one syslog message. It connects on the first line and
// reconnects once per line after a failed write. Interrupt (from any thread) cancels every
// dial for good and closes the connection, so a blocked connect or write returns.
class syslogWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  syslogWriter(std::string network, std::string address, std::string tag, std::string marker, int facility,
               clockFunc clock = {});
  ~syslogWriter() override;

  base::Result<size_t> WriteEntry(Severity level, std::string_view line) override;
  void Interrupt() override;
  base::Error Close() override;

 private:
  base::Result<std::shared_ptr<syslogConn>> dial();
  base::Error connectLocked();
  base::Result<size_t> writeLocked(Severity level, std::string_view line);

  std::string network_, address_, tag_, marker_;
  int facility_;
  clockFunc clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex mu_;  // guards conn_
  std::shared_ptr<syslogConn> conn_;

  // The client's own state, guarded by clientMu_.
  std::mutex clientMu_;
  std::shared_ptr<syslogConn> clientConn_;
  bool local_ = false;
  std::string hostname_;
  std::string msg_;
};

// syslogHostname is the machine's host name, read once; "localhost-" and a random number
// when it cannot be read or begins with "localhost".
const std::string& syslogHostname();

}  // namespace torv::loglib
