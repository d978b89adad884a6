/*
 * Turns stored documents into results for the user: a PDF becomes one PNG object per page, a ZIP
 * of Markdown becomes HTML with titles. convertDocument() identifies the file by its first bytes,
 * checks the size of each page, and then renders, stages and commits page by page.
 * parseMarkdownBundle() walks the archive once, testing declared sizes before it allocates. The
 * first error ends either function, and the limits come from the caller's ConversionLimits.
 */
#include "sandbox/conversion.hpp"

#include <cmark.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-rectangle.h>
#include <zip.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "sandbox/object_store.hpp"

namespace vantorel::sandbox {
namespace {

// Returns fewer than n bytes for a shorter file and an empty string when the file cannot be
// opened, so callers can compare prefixes without checking for errors.
std::string leadingBytes(const std::string& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// Poppler reports parse trouble on stderr through a process-wide hook;
// routed away once so a malformed upload does not flood the sandbox's log.
void quietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Takes the first line that starts with '#' and has text after the marks: "## Intro" gives
// "Intro", while a lone "###" is passed over. No space is required after the marks, so "#tag"
// gives "tag". Lines inside code blocks are not told apart.
std::string headingOf(const std::string& markdown, const std::string& fallback) {
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t end = markdown.find('\n', start);
    if (end == std::string::npos) end = markdown.size();
    std::string_view line(markdown.data() + start, end - start);
    if (line.starts_with("#")) {
      line.remove_prefix(line.find_first_not_of('#') == std::string_view::npos ? line.size() : line.find_first_not_of('#'));
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
      if (!line.empty()) return std::string(line);
    }
    // For a last line without a newline this goes one past the size, which ends the loop.
    start = end + 1;
  }
  return fallback;
}

bool isMarkdown(std::string_view name) {
  auto lower = std::string(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with(".md") || lower.ends_with(".markdown");
}

}  // namespace

Result<nlohmann::json> convertDocument(const ObjectStore& objects, const std::string& sourceKey,
                                       const std::string& outputPrefix, const std::function<void(double)>& progress,
                                       const ConversionLimits& limits) {
  if (!objects.exists(sourceKey)) return fail(fmt::format("文档不在对象存储中: {}", sourceKey));
  const std::string path = objects.fileOf(sourceKey).string();
  const std::string magic = leadingBytes(path, 5);
  // "PK" opens any ZIP container, PPTX among them, so another ZIP-based file gets this message
  // too.
  if (magic.starts_with("PK")) {
    return fail("沙箱不能渲染 PPTX 文档（没有 Office 渲染引擎），请把文档导出为 PDF 后再转换");
  }
  if (!magic.starts_with("%PDF-")) return fail("文档既不是 PDF 也不是 PPTX，无法转换");
  quietPoppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  if (!document) return fail("PDF 文档损坏，无法解析");
  if (document->is_locked()) return fail("PDF 文档有密码保护，无法转换");
  const int pages = document->pages();
  if (pages <= 0) return fail("PDF 文档没有页面");
  if (pages > limits.maxPages) return fail(fmt::format("PDF 文档有 {} 页，超过 {} 页的上限", pages, limits.maxPages));

  // Sizes first: a page over the bound fails the document at once, before
  // time and memory go into the pages ahead of it.
  const double scale = limits.dpi / 72.0;
  // PDF sizes are in points of 1/72 inch, so the default 72 dpi gives a scale of 1 and 144 dpi
  // doubles each side.
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return fail(fmt::format("PDF 第 {} 页无法读取", i + 1));
    const poppler::rectf box = page->page_rect(poppler::crop_box);
    const double width = std::ceil(std::abs(box.width()) * scale);
    const double height = std::ceil(std::abs(box.height()) * scale);
    // Written as a negated "within bounds" so that a NaN size, for which the comparisons are
    // false, is rejected too. With the default limits an 8192×2048 image has exactly 4096×4096
    // pixels and passes, while 8193×1 fails on its side.
    if (!(width <= limits.maxPageSide && height <= limits.maxPageSide && width * height <= limits.maxPagePixels)) {
      return fail(fmt::format("PDF 第 {} 页尺寸 {:.0f}×{:.0f} pt，按 {:g} dpi 渲染为 {:.0f}×{:.0f} 像素，"
                              "超过每页 {:.0f} 像素（单边 {:.0f} 像素）的上限",
                              i + 1, std::abs(box.width()), std::abs(box.height()), limits.dpi, width, height,
                              limits.maxPagePixels, limits.maxPageSide));
    }
  }

  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  nlohmann::json images = nlohmann::json::array();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return fail(fmt::format("PDF 第 {} 页无法读取", i + 1));
    poppler::image image = renderer.render_page(page.get(), limits.dpi, limits.dpi);
    if (!image.is_valid()) return fail(fmt::format("PDF 第 {} 页无法渲染", i + 1));
    const std::string key = fmt::format("{}/page-{}.png", outputPrefix, i + 1);
    // The image is written to a staging path and goes to commit() under its final key only after
    // save() succeeded; a failed save removes the staged file.
    auto staged = objects.stagingFile(key);
    if (!staged) return std::unexpected(staged.error());
    if (!image.save(staged->string(), "png")) {
      std::error_code ec;
      std::filesystem::remove(*staged, ec);
      return fail(fmt::format("PDF 第 {} 页图片无法保存", i + 1));
    }
    if (auto stored = objects.commit(*staged, key); !stored) return std::unexpected(stored.error());
    images.push_back(key);
    // Reported after the page is committed: page 3 of 12 gives 0.25, and the last page gives 1.
    if (progress) progress(static_cast<double>(i + 1) / pages);
  }
  return nlohmann::json{{"images", std::move(images)}};
}

Result<nlohmann::json> parseMarkdownBundle(const ObjectStore& objects, const std::string& sourceKey,
                                           const ConversionLimits& limits) {
  if (!objects.exists(sourceKey)) return fail(fmt::format("压缩包不在对象存储中: {}", sourceKey));
  int error = 0;
  // zip_discard closes the archive without writing anything back, which suits an archive that is
  // only read.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(objects.fileOf(sourceKey).c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) return fail("不是有效的 ZIP 压缩包");
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  // A negative count is an error from libzip and is tested before the cast, which would turn it
  // into a huge number. The limit covers all entries, including directories and files that are not
  // Markdown.
  if (entries < 0 || static_cast<std::size_t>(entries) > limits.maxEntries) {
    return fail(fmt::format("压缩包条目超过 {} 个", limits.maxEntries));
  }
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr) continue;
    const std::string name = stat.name;
    if (name.ends_with("/") || !isMarkdown(name)) continue;
    // Both limits are tested on the declared size before the buffer is allocated. With the
    // defaults, eight entries of 4 MiB reach the 32 MiB total exactly and pass; one more byte of
    // Markdown fails.
    if (stat.size > limits.maxEntryBytes) return fail(fmt::format("{} 超过 {} 字节的上限", name, limits.maxEntryBytes));
    total += stat.size;
    if (total > limits.maxTotalBytes) return fail("压缩包内 Markdown 文件总量超过上限");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0),
                                                             &zip_fclose);
    if (!file) return fail(fmt::format("{} 无法解压", name));
    // The declared size bounds the read; an entry that inflates beyond it
    // is cut there rather than trusted.
    std::string text(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t got = zip_fread(file.get(), text.data(), text.size());
    if (got < 0) return fail(fmt::format("{} 无法解压", name));
    // The read may return less than the declared size; trimming keeps the zero padding out of the
    // HTML and the title.
    text.resize(static_cast<std::size_t>(got));
    // cmark returns a malloc'ed string, so free has to release it.
    std::unique_ptr<char, decltype(&free)> html(cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_SAFE), &free);
    // Strips the folders for the fallback title: "docs/a.md" gives "a.md", and a name without a
    // slash stays whole.
    const std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    files.push_back(nlohmann::json{{"path", name}, {"title", headingOf(text, base)}, {"html", html ? html.get() : ""}});
  }
  if (files.empty()) return fail("压缩包中没有 Markdown 文件");
  // Read before the return statement moves files away.
  const auto count = files.size();
  return nlohmann::json{{"files", std::move(files)}, {"total", count}};
}

}  // namespace vantorel::sandbox
