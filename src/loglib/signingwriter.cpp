/*
 * Adds a chained HMAC-SHA-256 to JSON log lines on their way to an inner writer. Each code covers
 * the line's body and the previous code, so a changed or missing line shows when the chain is
 * recomputed. A segment opens with an SOA line computed from 32 zero bytes; a marked rotation is
 * acted on by the next Write, which closes the old segment and starts one that quotes its last
 * code. The chain state is guarded by mu_, and anchors are built under that lock but delivered
 * after it is released. For an unrotated stream, writeSOAToInner has to come before the first
 * Write.
 */
#include "loglib/internal/signingwriter.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "loglib/internal/jsonline.h"

namespace torv::loglib {
namespace {

const std::string zeroSig(32, '\0');

}  // namespace

std::string newChainID(std::string_view name) {
  unsigned char id[32];
  // Without random bytes the ID comes from a hash of the name and the clock. SHA256 fills all 32
  // bytes of the array, of which the first 16 are used, giving 32 hex digits either way.
  if (RAND_bytes(id, 16) != 1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string seed = std::string(name) + std::to_string(ns);
    SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), id);
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(id), 16));
}

std::string computeMAC(std::string_view key, std::string_view bytes, std::string_view prev) {
  // A zero-length key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char noKey = 0;
  const auto* k = key.empty() ? &noKey : reinterpret_cast<const unsigned char*>(key.data());
  // Fetched once: looking the algorithm up costs more than the HMAC of a line.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  std::string out(32, '\0');
  size_t outLen = 0;
  // A writable array, because the parameter constructor takes a non-const char pointer; the size 0
  // makes it measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  const bool ok = mctx && EVP_MAC_init(mctx, k, key.size(), params) == 1 &&
                  EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
                  EVP_MAC_update(mctx, reinterpret_cast<const unsigned char*>(prev.data()), prev.size()) == 1 &&
                  EVP_MAC_final(mctx, reinterpret_cast<unsigned char*>(out.data()), &outLen, out.size()) == 1;
  EVP_MAC_CTX_free(mctx);
  if (!ok || outLen != 32) out.assign(32, '\0');
  return out;
}

signingWriter::signingWriter(std::shared_ptr<ByteWriter> inner, signingSettings s)
    : inner_(std::move(inner)), s_(std::move(s)), prevSig_(zeroSig) {
  // Settled once here; writeLocked relies on it for its static_cast and Close for deciding what to
  // close.
  innerIsFile_ = dynamic_cast<rotatingFileWriter*>(inner_.get()) != nullptr;
  chainID_ = newChainID(s_.serviceName);
  if (s_.keyForFile) {
    std::string k = s_.keyForFile(chainID_, 0);
    // An empty key from the callback keeps the configured secret.
    if (!k.empty()) s_.secret = std::move(k);
  }
}

std::chrono::system_clock::time_point signingWriter::now() const {
  return s_.clock ? s_.clock() : std::chrono::system_clock::now();
}

// Needs mu_ held and prevSig_ already reset to zeros. Besides building the text it moves the chain
// on: the new code becomes prevSig_ and the line count restarts at 1, the SOA line itself.
std::string signingWriter::buildSOALineLocked() {
  const auto t = now();
  std::string text = "{\"time\":\"";
  internal::appendTime(text, t, s_.useLocalTime);
  text += "\",\"level\":\"info\",\"service\":\"";
  text += s_.serviceName;
  text += "\",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"";
  text += chainID_;
  text += "\",\"chain_seq\":\"";
  text += std::to_string(chainSeq_);
  text += '"';
  if (!prevFileSig_.empty()) {
    text += ",\"prev_mac\":\"";
    text += base::HexEncode(prevFileSig_);
    text += '"';
  }
  // Computed while the text still lacks its mac field and closing brace, the same cut a verifier
  // makes.
  prevSig_ = computeMAC(s_.secret, text, prevSig_);
  lineCount_ = 1;
  if (s_.anchorSink) first_ = last_ = t;
  text += ",\"mac\":\"";
  text += base::HexEncode(prevSig_);
  text += "\"}\n";
  return text;
}

void signingWriter::writeSOAToInner() {
  std::lock_guard l(mu_);
  prevSig_ = zeroSig;
  anchoredThrough_ = 0;
  (void)inner_->Write(buildSOALineLocked());
}

std::pair<std::string, uint64_t> signingWriter::position() {
  std::lock_guard l(mu_);
  return {chainID_, chainSeq_};
}

// Makes nothing without a sink, before the first line, or when no line was added since the last
// anchor. A final anchor skips that last test, so closing after an anchor at 4 lines still reports
// 4 lines, now marked final.
signingWriter::anchorResult signingWriter::anchorLocked(bool final) {
  anchorResult a;
  if (!s_.anchorSink || lineCount_ == 0 || (lineCount_ == anchoredThrough_ && !final)) return a;
  anchoredThrough_ = lineCount_;
  a.made = true;
  a.anchor = ChainAnchor{chainID_, chainSeq_, lineCount_, base::HexEncode(prevSig_), first_, last_, final};
  return a;
}

// Called without mu_ held, so a slow sink does not block writers and may itself call position().
void signingWriter::deliver(const anchorResult& a) {
  if (a.made && s_.anchorSink) s_.anchorSink(a.anchor);
}

base::Result<size_t> signingWriter::writeLocked(std::string_view line, anchorResult& a) {
  // After a rotation whose open failed, the file writer would open the next file inside
  // the write of this line, and the line would land ahead of that file's SOA line: opening
  // it first lets the header mark the rotation. When it still fails, the line is signed
  // and its write fails below, so the lost line shows as a break in the chain.
  if (innerIsFile_) (void)static_cast<rotatingFileWriter&>(*inner_).openIfClosed();
  if (rotated_.exchange(false)) {
    // Must come first: the anchor describes the old segment and reads the sequence number and code
    // that the next lines replace.
    a = anchorLocked(true);
    prevFileSig_ = prevSig_;
    ++chainSeq_;
    if (s_.keyForFile) {
      std::string k = s_.keyForFile(chainID_, chainSeq_);
      if (!k.empty()) s_.secret = std::move(k);
    }
    prevSig_ = zeroSig;
    anchoredThrough_ = 0;
    if (auto r = inner_->Write(buildSOALineLocked()); !r) return base::Fail(r.error());
  }
  if (line.size() < 2) return inner_->Write(line);
  // Cuts the final "}\n", which the caller's line must end with, so {"a":1} is written as
  // {"a":1,"mac":"..."} with 64 hex digits.
  const std::string_view body = line.substr(0, line.size() - 2);
  prevSig_ = computeMAC(s_.secret, body, prevSig_);
  scratch_.assign(body);
  scratch_ += ",\"mac\":\"";
  scratch_ += base::HexEncode(prevSig_);
  scratch_ += "\"}\n";
  if (auto r = inner_->Write(scratch_); !r) return base::Fail(r.error());
  // Counts only lines the inner writer accepted, whereas prevSig_ has moved on even when the write
  // failed.
  ++lineCount_;
  if (s_.anchorSink) last_ = now();
  // Reports the caller's length, not that of the longer signed line.
  return line.size();
}

base::Result<size_t> signingWriter::Write(std::string_view line) {
  anchorResult a;
  base::Result<size_t> r;
  {
    std::lock_guard l(mu_);
    r = writeLocked(line, a);
  }
  deliver(a);
  return r;
}

void signingWriter::RequestAnchor() {
  anchorResult a;
  {
    std::lock_guard l(mu_);
    a = anchorLocked(false);
  }
  deliver(a);
}

base::Error signingWriter::Close() {
  anchorResult a;
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      closed_ = true;
      a = anchorLocked(true);
    }
  }
  deliver(a);
  // Only a file writer is closed here; any other inner writer stays open for its owner.
  if (innerIsFile_) return closeIfCloser(inner_);
  return {};
}

}  // namespace torv::loglib
