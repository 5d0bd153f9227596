#include "utilz/internal/startup.h"

#include <crypt.h>

#include <memory>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "utilz/bytes.h"
#endif

namespace torv::utilz::internal {

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = t[static_cast<size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}

std::string computeReferenceHash() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random source lets libxcrypt draw the salt from the system itself.
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: too big for the stack
  const char* hash = crypt_rn(std::string(referencePhrase).c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] != '$') return {};
  return hash;
}

}  // namespace

constinit const std::array<bool, 256> httpTokenChars = makeTokenTable();

const base::Error errShortPassphrase =
    base::Error::New(fmt::format("the passphrase must be at least {} characters long", minPassphraseLength));

const std::set<std::string, std::less<>> unitSections = {"Unit", "Service", "Install"};

const Base32Encoding base32NoPad{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};

std::string Base32Encoding::Encode(std::string_view data) const {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(buffer >> bits) & 0x1F];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

// The hash costs 2^10 rounds of bcrypt's key schedule (tens of milliseconds). Computing it
// on first use rather than while the process starts keeps it off the start-up path, and
// rather than on a thread started before main: such a thread would hold up every exit
// (--version, a refused configuration) until it finished, and would be running before the
// signal watcher blocks interrupt and terminate in all threads.
const std::string& referenceHash() {
  static const std::string hash = computeReferenceHash();
  return hash;
}

#ifdef _WIN32
namespace {
// Settings recorded in the build; empty: the runtime's defaults apply.
constexpr std::string_view buildGodebug = "";
}  // namespace

bool legacyWindowsSymlinks() {
  static const bool legacy = [] {
    const char* env = std::getenv("GODEBUG");
    auto [value, found] = godebugValue(env ? env : "", "winsymlink");
    if (!found) std::tie(value, found) = godebugValue(buildGodebug, "winsymlink");
    return found && value == "0";
  }();
  return legacy;
}

const Kernel32Procs& kernel32Procs() {
  static const Kernel32Procs procs = [] {
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    auto get = [&](const char* name) { return k ? reinterpret_cast<void*>(::GetProcAddress(k, name)) : nullptr; };
    return Kernel32Procs{get("FindFirstFileExW"), get("FindNextFileW"), get("CancelSynchronousIo")};
  }();
  return procs;
}
#endif

}  // namespace torv::utilz::internal
