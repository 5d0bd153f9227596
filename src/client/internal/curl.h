#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/context.h"
#include "base/error.h"

namespace torv::client::internal {

// globalInit initialises libcurl once per process; thread-safe.
void globalInit();

// Transfer is one reusable easy handle with the multi handle that drives it. The multi
// handle keeps the idle connections of the handle, so a Transfer taken again reuses them.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

// TransferPool lends Transfers, newest first so that warm connections are reused, and keeps
// at most `maxIdle` of them. All transfers share DNS results; each keeps its own TLS
// session. Thread-safe.
class TransferPool {
 public:
  explicit TransferPool(size_t maxIdle);
  ~TransferPool();
  TransferPool(const TransferPool&) = delete;
  TransferPool& operator=(const TransferPool&) = delete;

  // Acquire gives an idle Transfer or a new one with default options; nullptr when libcurl
  // cannot make one.
  std::unique_ptr<Transfer> Acquire();
  // Release resets the options of `t` (keeping its connections) and keeps it for reuse.
  void Release(std::unique_ptr<Transfer> t);

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  size_t maxIdle_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;
};

// PerformResult is how a transfer ended: `aborted` holds the context's error when the
// context ended first, `multiError` a failure of the driving loop itself; otherwise `code`
// is the transfer's own result.
// `maySent` is false only when the transfer ended before its request could have gone out
// (no connection, a failed handshake, cancelled while connecting).
struct PerformResult {
  base::Error aborted;
  std::string multiError;
  CURLcode code = CURLE_OK;
  bool maySent = false;
};

// perform runs the configured transfer `t` to its end, or until `ctx` ends: the context's
// end wakes the loop at once, so a transfer blocked in connecting or reading stops too.
PerformResult perform(Transfer& t, const base::Context& ctx);

}  // namespace torv::client::internal
