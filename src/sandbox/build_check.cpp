/*
 * Checks a Dockerfile by reading its text and runs nothing. The text is first folded into
 * instructions, each with its starting line, an upper-case keyword and its arguments.
 * simulateBuild then walks them in order and returns at the first fault, so a failed build yields
 * one message and no steps. FROM images are looked up in the catalogue and COPY/ADD sources in the
 * list of context files. The set of stage names grows during the walk, so a FROM can refer only to
 * stages named above it.
 */
#include "sandbox/build_check.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "support/json.hpp"

namespace vantorel::sandbox {
namespace {

constexpr std::array<std::string_view, 18> kInstructions = {
    "FROM",       "RUN",    "CMD",     "LABEL", "MAINTAINER", "EXPOSE",  "ENV",        "ADD",         "COPY",
    "ENTRYPOINT", "VOLUME", "USER",    "WORKDIR", "ARG",      "ONBUILD", "STOPSIGNAL", "HEALTHCHECK", "SHELL"};
// Starting size of every simulated image, whatever its FROM names: 64 * 1048576 = 67108864 bytes.
constexpr int64_t kBaseImageBytes = 64LL << 20;

struct Instruction {
  int line = 0;  ///< first line, counting from 1
  std::string keyword;
  // Continuation lines are already joined here; empty when the keyword stands alone, which
  // simulateBuild refuses.
  std::string arguments;
};

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which bytes of non-ASCII text can be where char is
  // signed, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// Splits on whitespace only; quotes do not hold a word together.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    std::size_t j = i;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j])) == 0) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Joins continuation lines ("\" at the end) and drops blank and comment lines.
std::vector<Instruction> instructions(std::string_view text) {
  std::vector<Instruction> out;
  std::string pending;
  int start = 0;
  int number = 0;
  std::size_t pos = 0;
  // With <= an empty last line is visited too, which ends an instruction whose final backslash is
  // followed by a newline.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view content = trim(line);
    // Tested before the continuation logic, so a comment between continued lines vanishes without
    // ending the instruction.
    if (content.starts_with('#')) continue;
    if (pending.empty() && content.empty()) continue;
    if (pending.empty()) start = number;
    const bool continued = content.ends_with('\\');
    pending.append(trim(continued ? content.substr(0, content.size() - 1) : content)).push_back(' ');
    // A backslash on the very last line has nothing to join, as pos is then past the end, so the
    // instruction is stored as it is.
    if (continued && pos <= text.size()) continue;
    const std::string_view whole = trim(pending);
    // find_first_of gives npos for a lone keyword; min turns that into the full length, so both
    // substr calls stay in range.
    const std::size_t space = std::min(whole.find_first_of(" \t"), whole.size());
    out.push_back({start, upper(whole.substr(0, space)), std::string(trim(whole.substr(space)))});
    pending.clear();
  }
  return out;
}

// A COPY/ADD argument list: the JSON array form or words.
Result<std::vector<std::string>> copyArguments(const std::string& text) {
  if (text.starts_with('[')) {
    auto parsed = json::parse(text);
    if (parsed && parsed->is_array()) {
      std::vector<std::string> out;
      for (const auto& item : *parsed) {
        if (!item.is_string()) return fail("参数数组只能包含字符串");
        out.push_back(item.get<std::string>());
      }
      return out;
    }
  }
  // Text that opens with '[' but is not a JSON array, such as the pattern "[ab].txt /dst/", is
  // also split into words.
  return words(text);
}

// Brings a source into the form of the context file paths: "./src/" becomes "src", and "/" becomes
// empty, which inContext takes as the whole context.
std::string contextPath(std::string_view source) {
  while (source.starts_with("./")) source.remove_prefix(2);
  while (source.starts_with('/')) source.remove_prefix(1);
  while (source.size() > 1 && source.ends_with('/')) source.remove_suffix(1);
  return std::string(source);
}

bool inContext(const std::string& source, const std::vector<ContextFile>& files) {
  if (source.empty() || source == "." || source == "/") return true;
  const bool pattern = source.find_first_of("*?[") != std::string::npos;
  return std::any_of(files.begin(), files.end(), [&](const ContextFile& file) {
    // FNM_PATHNAME keeps wildcards from crossing a slash: "*.txt" matches "a.txt" but not
    // "docs/a.txt".
    if (pattern) return fnmatch(source.c_str(), file.path.c_str(), FNM_PATHNAME) == 0;
    // The added slash makes "src" match "src/a.c" but not "srcs/a.c". A directory counts as
    // present only through a file below it.
    return file.path == source || file.path.starts_with(source + "/");
  });
}

Status checkBaseImage(const std::string& reference, const BuildInput& input, const std::set<std::string>& stages) {
  // Variables are not expanded, so a reference containing '$' cannot be looked up and passes, as
  // does the name of an earlier stage.
  if (stages.contains(reference) || reference.find('$') != std::string::npos) return {};
  if (input.registryHost.empty() || !reference.starts_with(input.registryHost + "/")) return {};
  // The catalogue is keyed by the last path part with a tag: "host/team/app" is looked up as
  // "app:latest", and "host/team/app:1@sha256:ab" as "app:1".
  std::string name = reference.substr(reference.rfind('/') + 1);
  if (const std::size_t at = name.find('@'); at != std::string::npos) name.resize(at);
  if (name.find(':') == std::string::npos) name += ":latest";
  if (input.catalogue.contains(name)) return {};
  return fail(fmt::format("基础镜像 {} 不在镜像仓库中", reference));
}

}  // namespace

Result<nlohmann::json> simulateBuild(const BuildInput& input) {
  const auto all = instructions(input.dockerfile);
  bool seenFrom = false;
  std::set<std::string> stages;
  nlohmann::json steps = nlohmann::json::array();
  int64_t size = kBaseImageBytes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Instruction& step = all[i];
    // Prefixes a failure with the first line of the current instruction.
    auto where = [&](std::string_view what) { return fail(fmt::format("Dockerfile 第 {} 行: {}", step.line, what)); };
    if (std::find(kInstructions.begin(), kInstructions.end(), step.keyword) == kInstructions.end()) {
      return where(fmt::format("未知指令 {}", step.keyword));
    }
    if (!seenFrom && step.keyword != "FROM" && step.keyword != "ARG") return where("第一条指令必须是 FROM（ARG 除外）");
    if (step.arguments.empty()) return where(fmt::format("{} 缺少参数", step.keyword));
    if (step.keyword == "FROM") {
      seenFrom = true;
      auto parts = words(step.arguments);
      std::size_t at = 0;
      while (at < parts.size() && parts[at].starts_with("--")) ++at;
      if (at >= parts.size()) return where("FROM 缺少镜像");
      if (auto ok = checkBaseImage(parts[at], input, stages); !ok) return where(ok.error().text);
      // Added after the image check, so a stage cannot be its own base. "FROM app AS build" has
      // three words, just enough for at + 2 to be valid.
      if (at + 2 < parts.size() && upper(parts[at + 1]) == "AS") stages.insert(parts[at + 2]);
    }
    if (step.keyword == "COPY" || step.keyword == "ADD") {
      auto parts = words(step.arguments);
      bool fromStage = false;
      std::size_t at = 0;
      // Leading flags are skipped; --from= means the sources come from somewhere other than the
      // build context.
      for (; at < parts.size() && parts[at].starts_with("--"); ++at) fromStage = fromStage || parts[at].starts_with("--from=");
      std::string rest;
      // Rejoins the words after the flags so that a JSON array containing spaces is whole again
      // before it is parsed.
      for (std::size_t k = at; k < parts.size(); ++k) rest += (k > at ? " " : "") + parts[k];
      auto arguments = copyArguments(rest);
      if (!arguments) return where(arguments.error().text);
      if (arguments->size() < 2) return where(fmt::format("{} 需要源和目标", step.keyword));
      if (!fromStage) {
        // The last argument is the destination, so the loop stops one short of it.
        for (std::size_t k = 0; k + 1 < arguments->size(); ++k) {
          const std::string& source = (*arguments)[k];
          // ADD may name a URL, which is accepted without being fetched.
          if (step.keyword == "ADD" && (source.starts_with("http://") || source.starts_with("https://"))) continue;
          if (!inContext(contextPath(source), input.files)) {
            return where(fmt::format("{} 的源 {} 不在构建上下文中", step.keyword, source));
          }
        }
      }
    }
    steps.push_back(fmt::format("Step {}/{} : {} {}", i + 1, all.size(), step.keyword, step.arguments));
  }
  // Reached without a FROM only when the Dockerfile holds no instructions or nothing but ARG.
  if (!seenFrom) return fail("Dockerfile 没有 FROM 指令");
  for (const auto& file : input.files) size += file.size;
  // Every context file counts, copied or not, plus 1024 bytes per Dockerfile byte: a 100-byte file
  // and a 50-byte Dockerfile give 67108864 + 100 + 51200 = 67160164.
  size += static_cast<int64_t>(input.dockerfile.size()) * 1024;
  return nlohmann::json{{"steps", std::move(steps)}, {"image_size", size}};
}

}  // namespace vantorel::sandbox
