// The "--files" entry parser: "<source>" or "<source>:<target>". Whatever
// it accepts has a clean relative target that never leaves the build
// context, and normalising that target again changes nothing (but white
// space that cleaning left at an end).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "service/image_build_files.hpp"
#include "support/gofmt.hpp"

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
  // Trimming comes before cleaning, so cleaning can leave white space at an
  // end ("a\t//." becomes "a\t", "8/\t/." becomes "8/\t") that a second
  // pass would trim. Apart from that, a normalised target is a fixed point.
  if (vantorel::gofmt::trimSpace(target) != target) return 0;
  auto again = service::normalizeImageBuildFileTarget(target);
  check(again.has_value() && *again == target, "normalising is idempotent");
  return 0;
}
