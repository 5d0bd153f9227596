#pragma once

#include <array>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

// Values the package prepares for its own later use. The program reads none of them; they
// exist so that code built on the package finds them ready.
namespace torv::utilz::internal {

// httpTokenChars marks the bytes allowed in an HTTP header token (RFC 7230): digits,
// ASCII letters and !#$%&'*+-.^_`|~.
extern const std::array<bool, 256> httpTokenChars;

// minPassphraseLength is the shortest passphrase errShortPassphrase allows.
inline constexpr int minPassphraseLength = 12;

// errShortPassphrase is "the passphrase must be at least 12 characters long".
extern const base::Error errShortPassphrase;

// unitSections holds the section names "Unit", "Service" and "Install".
extern const std::set<std::string, std::less<>> unitSections;

// Base32Encoding is RFC 4648 base32 with the standard alphabet and no padding.
struct Base32Encoding {
  std::string_view alphabet;
  // Encode returns the encoding of `data`, without trailing "=".
  std::string Encode(std::string_view data) const;
};

// base32NoPad is the standard-alphabet encoding without padding.
extern const Base32Encoding base32NoPad;

// referenceHash is a bcrypt hash (cost 10) of a fixed phrase, for a password check against
// a missing account to take as long as one against a real account. Computed on first use
// and then kept; empty when hashing failed. Thread-safe.
const std::string& referenceHash();

// referencePhrase is the fixed 36-byte phrase behind referenceHash.
inline constexpr std::string_view referencePhrase = "torv-mcp reference phrase for no one";

#ifdef _WIN32
// legacyWindowsSymlinks reports, computed on first use, whether the GODEBUG item
// winsymlink (or the build's default setting) asks for the legacy handling of symbolic
// links: true only for the value "0".
bool legacyWindowsSymlinks();

// Kernel32Procs are kernel32 functions resolved on first use; null when missing.
struct Kernel32Procs {
  void* findFirstFileExW;
  void* findNextFileW;
  void* cancelSynchronousIo;
};
const Kernel32Procs& kernel32Procs();
#endif

}  // namespace torv::utilz::internal
