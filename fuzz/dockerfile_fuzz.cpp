// Dockerfile base-image rewriting: the first line of the input is the
// registry address, the rest the Dockerfile. Lines that are not rewritten
// pass through byte for byte, so a Dockerfile without rewrites comes back
// unchanged and every listed rewrite is in the new text.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/dockerfile_rewrite.hpp"
#include "support/json.hpp"

using vantorel::fuzz::check;
namespace service = vantorel::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  std::string_view harbor = newline == std::string_view::npos ? std::string_view{} : input.substr(0, newline);
  std::string_view dockerfile = newline == std::string_view::npos ? input : input.substr(newline + 1);

  auto prepared = service::prepareDockerfilePlatformImageRefs(dockerfile, harbor);
  if (!prepared) {
    check(!prepared.error().text.empty(), "failure has a text");
    return 0;
  }
  if (prepared->rewrites.empty()) check(prepared->dockerfile == dockerfile, "no rewrite leaves the text alone");
  for (const auto& rewrite : prepared->rewrites) {
    check(rewrite.from != rewrite.to, "a listed rewrite changes the reference");
    check(prepared->dockerfile.find(rewrite.to) != std::string::npos, "the new reference is in the text");
  }
  const std::string listed = vantorel::json::marshal(service::rewritesToJSON(prepared->rewrites));
  check(vantorel::json::validate(listed).has_value(), "the rewrite list is valid JSON");
  return 0;
}
