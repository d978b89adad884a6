/*
 * Splits the text at '&' and each pair at its first '=', decodes both halves and collects them in
 * a map.
 */
#include "sandbox/form.hpp"
#include "support/percent.hpp"

namespace vantorel::sandbox {
namespace {

}  // namespace

std::optional<Params> parseForm(std::string_view text) {
  Params out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = percent::decode(pair.substr(0, eq), true);
    // A pair without '=' gets an empty value, and "a=b=c" gives key "a" with value "b=c".
    auto value = percent::decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace vantorel::sandbox
