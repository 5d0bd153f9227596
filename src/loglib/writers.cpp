#include "loglib/internal/writers.h"

#include "base/oserror.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace torv::loglib {
namespace {

class funcWriter : public ByteWriter {
 public:
  explicit funcWriter(WriteFunc w) : write_(std::move(w)) {}
  base::Result<size_t> Write(std::string_view b) override { return write_(b); }

 private:
  WriteFunc write_;
};

class closableFuncWriter final : public funcWriter, public Closer {
 public:
  closableFuncWriter(WriteFunc w, std::function<base::Error()> c) : funcWriter(std::move(w)), close_(std::move(c)) {}
  base::Error Close() override { return close_(); }

 private:
  std::function<base::Error()> close_;
};

class borrowedWriter final : public ByteWriter, public Interrupter {
 public:
  explicit borrowedWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  base::Result<size_t> Write(std::string_view b) override { return w_->Write(b); }
  void Interrupt() override { interruptIfInterrupter(w_); }

 private:
  std::shared_ptr<ByteWriter> w_;
};

class fdWriter final : public ByteWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(std::string("write: ") + base::ErrnoText(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

class discardSink final : public ByteWriter {
 public:
  base::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

class streamAdapter final : public EntryWriter, public Interrupter {
 public:
  explicit streamAdapter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  base::Result<size_t> WriteEntry(Severity, std::string_view line) override { return w_->Write(line); }
  void Interrupt() override { interruptIfInterrupter(w_); }

 private:
  std::shared_ptr<ByteWriter> w_;
};

class fanOut final : public EntryWriter, public Closer, public Interrupter {
 public:
  explicit fanOut(std::vector<std::shared_ptr<EntryWriter>> m) : members_(std::move(m)) {}
  base::Result<size_t> WriteEntry(Severity level, std::string_view line) override {
    base::Error first;
    size_t n = 0;
    for (auto& w : members_) {
      auto r = w->WriteEntry(level, line);
      if (r) {
        n = *r;
      } else {
        n = 0;
        if (!first) first = r.error();
      }
    }
    if (first) return base::Fail(first);
    return n;
  }
  base::Error Close() override {
    base::Error last;
    for (auto& w : members_) {
      if (auto err = closeIfCloser(w)) last = err;
    }
    return last;
  }
  void Interrupt() override {
    for (auto& w : members_) interruptIfInterrupter(w);
  }

 private:
  std::vector<std::shared_ptr<EntryWriter>> members_;
};

class resultReporter final : public EntryWriter, public Closer, public Interrupter {
 public:
  resultReporter(std::shared_ptr<EntryWriter> inner, std::function<void(const base::Error&)> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  base::Result<size_t> WriteEntry(Severity level, std::string_view line) override {
    auto r = inner_->WriteEntry(level, line);
    sink_(r ? base::Error{} : r.error());
    return r;
  }
  base::Error Close() override { return closeIfCloser(inner_); }
  void Interrupt() override { interruptIfInterrupter(inner_); }

 private:
  std::shared_ptr<EntryWriter> inner_;
  std::function<void(const base::Error&)> sink_;
};

}  // namespace

std::shared_ptr<EntryWriter> newResultReporter(std::shared_ptr<EntryWriter> inner,
                                               std::function<void(const base::Error&)> sink) {
  return std::make_shared<resultReporter>(std::move(inner), std::move(sink));
}

std::shared_ptr<ByteWriter> MakeWriter(WriteFunc write, std::function<base::Error()> close) {
  if (close) return std::make_shared<closableFuncWriter>(std::move(write), std::move(close));
  return std::make_shared<funcWriter>(std::move(write));
}

std::shared_ptr<ByteWriter> newBorrowedWriter(std::shared_ptr<ByteWriter> w) {
  return std::make_shared<borrowedWriter>(std::move(w));
}

std::shared_ptr<ByteWriter> stdoutWriter() {
  static const auto w = std::make_shared<fdWriter>(STDOUT_FILENO);
  return w;
}

std::shared_ptr<ByteWriter> stderrWriter() {
  static const auto w = std::make_shared<fdWriter>(STDERR_FILENO);
  return w;
}

std::shared_ptr<ByteWriter> discardWriter() { return std::make_shared<discardSink>(); }

std::shared_ptr<EntryWriter> newStreamAdapter(std::shared_ptr<ByteWriter> w) {
  return std::make_shared<streamAdapter>(std::move(w));
}

std::shared_ptr<EntryWriter> newFanOut(std::vector<std::shared_ptr<EntryWriter>> members) {
  return std::make_shared<fanOut>(std::move(members));
}

}  // namespace torv::loglib
