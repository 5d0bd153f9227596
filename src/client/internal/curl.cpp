#include "client/internal/curl.h"

namespace torv::client::internal {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}

Transfer::~Transfer() {
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
}

TransferPool::TransferPool(size_t maxIdle) : maxIdle_(maxIdle) {
  globalInit();
  share_ = curl_share_init();
  if (!share_) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &TransferPool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &TransferPool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  // Connections are deliberately not shared through this handle: libcurl does not support
  // a shared connection cache used by concurrent threads. Each Transfer keeps its own.
  // TLS sessions are not shared either: a shared session is one OpenSSL object, with its
  // certificate chain, used by handshakes on several threads and kept alive only by
  // OpenSSL's internal reference counts, which the race detector cannot follow. Each
  // Transfer keeps its connection alive and resumes its own session when it reconnects,
  // so sharing would save only a handful of handshakes over a whole run.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

TransferPool::~TransferPool() {
  idle_.clear();  // the easy handles must let go of the share before it goes
  if (share_) curl_share_cleanup(share_);
}

void TransferPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<TransferPool*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void TransferPool::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<TransferPool*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

std::unique_ptr<Transfer> TransferPool::Acquire() {
  std::unique_ptr<Transfer> t;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      t = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!t) t = std::make_unique<Transfer>();
  if (!t->easy || !t->multi) return nullptr;
  if (share_) curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
  return t;
}

void TransferPool::Release(std::unique_ptr<Transfer> t) {
  curl_easy_reset(t->easy);  // keeps live connections, DNS entries and its TLS session
  std::lock_guard lk(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(t));
}

PerformResult perform(Transfer& t, const base::Context& ctx) {
  PerformResult r;
  CURLMcode mc = curl_multi_add_handle(t.multi, t.easy);
  if (mc != CURLM_OK) {
    r.multiError = curl_multi_strerror(mc);
    return r;
  }
  CURLM* multi = t.multi;
  base::Context::Callback wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (base::Error e = ctx.Err()) {
      r.aborted = e;
      break;
    }
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) r.code = msg->data.result;
      }
      break;
    }
    // The time limit of the transfer is libcurl's own; the poll's limit only bounds a wait
    // that nothing would end otherwise.
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      r.multiError = curl_multi_strerror(mc);
      break;
    }
  }
  wake.Stop();
  // libcurl 7.88 stamps the pre-transfer time only after the request was handed to the
  // connection (the time includes sending the request that triggers the transfer), so a
  // transfer cut off while its request was being written can have no stamp although bytes
  // of it left this process. The request size, the request bytes written, is what tells
  // that the server may have seen it; a stamp counts as well. Both start at zero for each
  // transfer.
  curl_off_t pretransfer = 0;
  long requestBytes = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &requestBytes);
  r.maySent = pretransfer > 0 || requestBytes > 0;
  // Removing an unfinished transfer closes its connection, so an aborted exchange leaves
  // nothing half-read behind for the next request.
  curl_multi_remove_handle(multi, t.easy);
  return r;
}

}  // namespace torv::client::internal
