#include "support/redact_known.hpp"

#include <algorithm>
#include <bitset>
#include <mutex>
#include <optional>

#include "support/redact.hpp"
#include "support/percent.hpp"

namespace vantorel::redact {
namespace {

// Bounds on what the run remembers; a run that learns more keeps masking
// by name, it only stops adding values.
constexpr std::size_t kMaxSecrets = 512;
constexpr std::size_t kMaxSecretBytes = std::size_t{4} << 20;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<const known::Secrets> secrets = std::make_shared<const known::Secrets>();
  std::size_t bytes = 0;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

thread_local std::vector<std::string> scopedNames;

/// The value of the hex digits s[at, at + count), or -1.
int hexValue(std::string_view s, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = percent::hexDigit(s[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

/// One character of a secret as the text spells it.
struct Unit {
  char byte;
  std::size_t length;  ///< bytes of text it takes
  bool plus;           ///< a bare "+", which a form encoder writes for a space
};

/// The character at `at`, decoded from a percent escape (%XX, or %25XX
/// for one encoded twice) or a JSON escape (\/, \", \u00XX after any number
/// of backslashes, as JSON inside JSON strings writes them). Nothing when
/// the text ends inside an escape.
std::optional<Unit> decodeUnit(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (c == '%') {
    if (at + 3 > s.size()) return std::nullopt;
    const int value = hexValue(s, at + 1, 2);
    if (value < 0) return Unit{c, 1, false};
    if (value == 0x25 && at + 3 < s.size() && percent::hexDigit(s[at + 3]) >= 0) {
      if (at + 5 > s.size()) return std::nullopt;
      if (const int inner = hexValue(s, at + 3, 2); inner >= 0) return Unit{static_cast<char>(inner), 5, false};
    }
    return Unit{static_cast<char>(value), 3, false};
  }
  if (c == '\\') {
    std::size_t next = at;
    while (next < s.size() && s[next] == '\\') ++next;
    if (next >= s.size()) return std::nullopt;
    const char escaped = s[next];
    if (escaped == '/' || escaped == '"') return Unit{escaped, next + 1 - at, false};
    if (escaped == 'u') {
      if (next + 5 > s.size()) return std::nullopt;
      const int value = hexValue(s, next + 1, 4);
      if (value >= 0 && value < 0x80) return Unit{static_cast<char>(value), next + 5 - at, false};
    }
    return Unit{c, 1, false};
  }
  return Unit{c, 1, c == '+'};
}

bool sameChar(const Unit& unit, char wanted) { return unit.byte == wanted || (unit.plus && wanted == ' '); }

/// How many bytes of `in` from `at` spell `secret` (0: none).
std::size_t matchLength(std::string_view in, std::size_t at, std::string_view secret) {
  std::size_t next = at;
  for (std::size_t k = 0; k < secret.size(); ++k) {
    const std::optional<Unit> unit = next < in.size() ? decodeUnit(in, next) : std::nullopt;
    if (!unit) return 0;
    if (!sameChar(*unit, secret[k])) return 0;
    next += unit->length;
  }
  return next - at;
}

}  // namespace

namespace known {

std::string normalisedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::shared_ptr<const Secrets> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.secrets;
}

namespace {

/// Finds the known secrets in `in`, in order, calling found(start, length)
/// for each; found returns false to stop.
template <typename Found>
void scan(std::string_view in, const Secrets& secrets, Found found) {
  if (secrets.empty()) return;
  std::bitset<256> first;
  for (const auto& secret : secrets) {
    first.set(static_cast<unsigned char>(secret.front()));
    if (secret.front() == ' ') first.set('+');
  }
  std::size_t i = 0;
  while (i < in.size()) {
    const std::optional<Unit> unit = decodeUnit(in, i);
    std::size_t longest = 0;
    if (unit && first.test(static_cast<unsigned char>(unit->byte))) {
      for (const auto& secret : secrets) longest = std::max(longest, matchLength(in, i, secret));
    }
    if (longest == 0) {
      ++i;
      continue;
    }
    if (!found(i, longest)) return;
    i += longest;
  }
}

}  // namespace

std::string mask(std::string_view in, const Secrets& secrets) {
  std::string out;
  std::size_t copied = 0;
  scan(in, secrets, [&](std::size_t start, std::size_t length) {
    out.append(in.substr(copied, start - copied));
    out += kMask;
    copied = start + length;
    return true;
  });
  if (copied == 0) return std::string(in);
  out.append(in.substr(copied));
  return out;
}

std::size_t cutPoint(std::string_view in, std::size_t limit, const Secrets& secrets) {
  if (in.size() <= limit) return in.size();
  std::size_t cut = limit;
  scan(in, secrets, [&](std::size_t start, std::size_t length) {
    if (start >= limit) return false;
    if (start + length > limit) {
      cut = start;
      return false;
    }
    return true;
  });
  return cut;
}

bool scopedName(std::string_view normalised) {
  return std::find(scopedNames.begin(), scopedNames.end(), normalised) != scopedNames.end();
}

}  // namespace known

void addSecret(std::string_view value) {
  if (value.size() < kMinKnownSecret || value == kMask) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const known::Secrets& now = *r.secrets;
  if (now.size() >= kMaxSecrets || r.bytes + value.size() > kMaxSecretBytes) return;
  if (std::find(now.begin(), now.end(), value) != now.end()) return;
  auto next = std::make_shared<known::Secrets>(now);
  next->emplace_back(value);
  r.secrets = std::move(next);
  r.bytes += value.size();
}

void forgetSecrets() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.secrets = std::make_shared<const known::Secrets>();
  r.bytes = 0;
}

SecretNamesScope::SecretNamesScope(std::initializer_list<std::string_view> names) : previous_(scopedNames.size()) {
  for (std::string_view name : names) scopedNames.push_back(known::normalisedName(name));
}

SecretNamesScope::~SecretNamesScope() { scopedNames.resize(previous_); }

}  // namespace vantorel::redact
