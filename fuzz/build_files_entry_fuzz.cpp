// The "--files" entry parser: "<source>" or "<source>:<target>". Whatever
// it accepts has a clean relative target that never leaves the build
// context, and normalising that target again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/image_build_files.hpp"

using vantorel::fuzz::check;
namespace service = vantorel::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view entry(reinterpret_cast<const char*>(data), size);
  auto input = service::parseImageBuildFileInput(entry);
  if (!input) {
    check(!input.error().text.empty(), "failure has a text");
    return 0;
  }
  const std::string& target = input->target;
  check(!input->source.empty(), "source is not empty");
  check(!target.empty() && target != "." && target != "..", "target names a file");
  check(target.front() != '/' && target.back() != '/', "target is relative and not a folder");
  check(!target.starts_with("../") && target.find("/../") == std::string::npos && !target.ends_with("/.."),
        "target stays inside the context");
  check(target.find("//") == std::string::npos && target.find('\\') == std::string::npos, "target is clean");
  auto again = service::normalizeImageBuildFileTarget(target);
  check(again.has_value() && *again == target, "normalising is idempotent");
  return 0;
}
