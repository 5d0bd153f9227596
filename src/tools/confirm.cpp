#include "tools/confirm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "utilz/bytes.h"
#include "utilz/canonjson.h"
#include "utilz/hash.h"
#include "utilz/text.h"

namespace torv::tools {

namespace {

using std::chrono::system_clock;

constexpr std::string_view kVersion = "v1";
constexpr char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64URLEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64URL[v >> 18 & 63];
    out += kB64URL[v >> 12 & 63];
    out += kB64URL[v >> 6 & 63];
    out += kB64URL[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kB64URL[v >> 18 & 63];
    out += kB64URL[v >> 12 & 63];
    if (rest == 2) out += kB64URL[v >> 6 & 63];
  }
  return out;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// base64URLDecode accepts only the canonical unpadded form: the alphabet of RFC 4648
// section 5, no padding, no line breaks, and zero bits after the last byte. So every ETag
// has exactly one encoding and a token cannot be varied without breaking it.
std::optional<std::string> base64URLDecode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char(acc >> bits & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> hexDecode(std::string_view in) {
  if (in.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = base::HexValue(in[i]), lo = base::HexValue(in[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

std::string hexEncode(std::span<const unsigned char> in) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
}

// parseInt64 reads a decimal integer with an optional sign, digits only, within the range
// of int64_t.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == 0 ? 0 : -int64_t(v - 1) - 1;
  return int64_t(v);
}

int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// constantTimeEqual compares every byte pair and tests the gathered differences once, so
// the time taken tells nothing about where a forged MAC first differs.
bool constantTimeEqual(std::string_view a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// parsedToken is a token taken apart: its expiry, its ETag and its MAC, decoded.
struct parsedToken {
  int64_t expiry = 0;
  std::string etag;
  std::string mac;
};

// parseToken reads the four parts of a token; nullopt when it is not shaped like one. The
// expiry may carry a sign and leading zeros and the MAC upper-case digits, so one token has
// several spellings.
std::optional<parsedToken> parseToken(std::string_view token) {
  std::string_view parts[4];
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    if (n == 4) return std::nullopt;
    parts[n++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 4 || parts[0] != kVersion) return std::nullopt;
  auto expiry = parseInt64(parts[1]);
  auto etag = base64URLDecode(parts[2]);
  auto mac = hexDecode(parts[3]);
  if (!expiry || !etag || !mac) return std::nullopt;
  return parsedToken{*expiry, std::move(*etag), std::move(*mac)};
}

base::Error foreignToken() { return base::Error::New(std::string(ForeignTokenText)); }
base::Error mismatch() { return base::Error::New(std::string(MismatchText)); }

}  // namespace

Confirmer::Confirmer(std::string key, SystemClock now, std::chrono::seconds life, size_t maxUsed)
    : key_(std::move(key)), now_(std::move(now)), life_(life), maxUsed_(maxUsed) {}

Confirmer::~Confirmer() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<unsigned char, 32> Confirmer::mac(std::string_view tool, std::string_view digest, std::string_view etag,
                                             int64_t expiry) const {
  std::string msg = fmt::format("{}\n{}\n{}\n{}", tool, digest, etag, expiry);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // HMAC with SHA-256 cannot fail for in-memory input of any length; a failure would
  // leave the zeroed array, which matches no token's MAC.
  HMAC(EVP_sha256(), key_.data(), int(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
       out.data(), &len);
  return out;
}

base::Result<Issued> Confirmer::Issue(std::string_view tool, const base::JSON& args, std::string_view etag) const {
  auto digest = argsDigest(args);
  if (!digest) return base::Fail(digest.error());
  Issued issued;
  issued.expiresAt = now_() + life_;
  int64_t expiry = unixSeconds(issued.expiresAt);
  auto m = mac(tool, *digest, etag, expiry);
  issued.token = fmt::format("{}.{}.{}.{}", kVersion, expiry, base64URLEncode(etag), hexEncode(m));
  return issued;
}

base::Result<std::string> Confirmer::Verify(std::string_view token, std::string_view tool,
                                            const base::JSON& args) const {
  auto t = parseToken(token);
  if (!t) return base::Fail(foreignToken());
  if (t->expiry < unixSeconds(now_())) return base::Fail(mismatch());
  auto digest = argsDigest(args);
  if (!digest) return base::Fail(digest.error());
  auto want = mac(tool, *digest, t->etag, t->expiry);
  if (!constantTimeEqual(t->mac, want)) return base::Fail(mismatch());
  return std::move(t->etag);
}

base::Error Confirmer::Claim(std::string_view token) const {
  auto t = parseToken(token);
  if (!t) return foreignToken();
  const int64_t now = unixSeconds(now_());
  if (t->expiry < now) return mismatch();
  std::lock_guard lk(usedMu_);
  if (used_.contains(t->mac)) return base::Error::New(std::string(UsedText));
  if (used_.size() >= maxUsed_) std::erase_if(used_, [now](const auto& e) { return e.second < now; });
  if (used_.size() >= maxUsed_) return base::Error::New(std::string(TooManyText));
  used_.emplace(std::move(t->mac), t->expiry);
  return {};
}

void Confirmer::Unclaim(std::string_view token) const {
  auto t = parseToken(token);
  if (!t) return;
  std::lock_guard lk(usedMu_);
  used_.erase(t->mac);
}

std::string CanonicalToken(std::string_view token) {
  auto t = parseToken(token);
  if (!t) return std::string(token);
  const auto* mac = reinterpret_cast<const unsigned char*>(t->mac.data());
  return fmt::format("{}.{}.{}.{}", kVersion, t->expiry, base64URLEncode(t->etag), hexEncode({mac, t->mac.size()}));
}

std::shared_ptr<const Confirmer> NewConfirmer() {
  return std::make_shared<const Confirmer>(utilz::RandomBytes(32), [] { return system_clock::now(); },
                                           std::chrono::seconds(600));
}

base::Result<std::shared_ptr<const Confirmer>> ConfirmerFromKey(std::string_view keyText) {
  const std::string_view key = utilz::TrimSpace(keyText);
  if (key.size() < MinConfirmKeyBytes) {
    return base::Fail(fmt::format("the confirm key must be at least {} bytes long after trimming white space; it is {}",
                                  MinConfirmKeyBytes, key.size()));
  }
  return std::make_shared<const Confirmer>(std::string(key), [] { return system_clock::now(); },
                                           std::chrono::seconds(600));
}

base::Result<std::string> argsDigest(const base::JSON& args) {
  base::Result<std::string> canon;
  if (args.is_null()) {
    canon = utilz::CanonicalJSON(base::JSON::object());
  } else if (args.is_object() && args.contains("confirm")) {
    base::JSON rest = args;
    rest.erase("confirm");
    canon = utilz::CanonicalJSON(rest);
  } else {
    canon = utilz::CanonicalJSON(args);
  }
  if (!canon) return base::Fail(base::Wrap(canon.error(), "canonical arguments"));
  return utilz::SHA256Hex(*canon);
}

std::string previewNextText(std::string_view tool) {
  return fmt::format(
      "Review the preview with the user, then call {} again with the same arguments plus confirm set to "
      "confirmToken. The token is valid for ten minutes and only for these exact arguments.",
      tool);
}

void previewResult::WriteJSON(base::JSONWriter& w) const {
  w.BeginObject();
  w.Key("status").String("confirmationRequired");
  w.Key("tool").String(Tool);
  w.Key("preview").Value(Preview);
  if (!ETag.empty()) w.Key("etag").String(ETag);
  w.Key("confirmToken").String(ConfirmToken);
  w.Key("expiresAt").String(formatRFC3339Nano(ExpiresAt));
  w.Key("next").String(previewNextText(Tool));
  w.EndObject();
}

std::string formatRFC3339Nano(system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::time_t(secs.time_since_epoch().count());
  const std::tm tm = base::CivilTime(tt, true);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long mins = (off < 0 ? -off : off) / 60;
    out += fmt::format("{}{:02d}:{:02d}", sign, mins / 60, mins % 60);
  }
  return out;
}

}  // namespace torv::tools
