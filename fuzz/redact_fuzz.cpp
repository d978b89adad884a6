// Masking of diagnostic text (support/redact) over outside input: the
// answers, bodies and frames the API trace shows. The first byte says how
// much of the rest is a value the run has learnt is secret; the remainder
// is the text to mask.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/redact.hpp"

using vantorel::fuzz::check;
namespace redact = vantorel::redact;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], rest.size());
  const std::string secret(rest.substr(0, split));
  const std::string_view text = rest.substr(split);

  redact::forgetSecrets();
  // Letters and digits only: then no escaping can hide it and no mask can
  // form it, so it must never show in its plain form.
  const bool plain = secret.size() >= redact::kMinKnownSecret &&
                     std::all_of(secret.begin(), secret.end(), [](unsigned char c) { return std::isalnum(c); });
  if (plain) redact::addSecret(secret);
  const std::string masked = redact::text(text);
  if (plain) check(masked.find(secret) == std::string::npos, "a known secret never shows in plain form");

  const std::size_t limit = text.size() / 2;
  const std::size_t cut = redact::cutPoint(text, limit);
  check(text.size() <= limit ? cut == text.size() : cut <= limit, "a cut never grows past the limit");
  // Where occurrences cannot overlap (the first character is the only one
  // of its kind) and none is spelled with escapes, each plain occurrence is
  // one the cut must keep whole or leave out.
  const bool separate = plain && secret.find(secret.front(), 1) == std::string::npos &&
                        text.find_first_of("%\\") == std::string_view::npos;
  if (plain && separate) {
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
      check(at >= cut || at + secret.size() <= cut, "a cut never splits a known secret");
  }
  return 0;
}
