#include <charconv>

#include "client/client.h"

namespace torv::client {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

void Header::Add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (sameName(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (sameName(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (sameName(entry.first, name)) return true;
  }
  return false;
}

std::pair<int64_t, bool> Response::Total() const {
  std::string v = Headers.Get("X-Total-Count");
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, false};
  // Read the magnitude unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {0, false};
  constexpr uint64_t maxPositive = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return {0, false};
    return {static_cast<int64_t>(magnitude), true};
  }
  if (magnitude > maxPositive + 1) return {0, false};
  if (magnitude == maxPositive + 1) return {INT64_MIN, true};
  return {-static_cast<int64_t>(magnitude), true};
}

std::optional<base::JSON> Response::JSON() const {
  if (onlySpace(Body)) return std::nullopt;
  auto parsed = base::ParseJSON(Body);
  if (!parsed) return base::JSON(Body);
  return std::move(*parsed);
}

std::string Response::ETag() const { return Headers.Get("ETag"); }

}  // namespace torv::client
