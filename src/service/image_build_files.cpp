/*
 * Turns command-line file entries into checked, uploaded and registered build files.
 * prepareImageBuildFiles parses the entries, fetches the platform's rules and lets validation
 * replace each provisional MIME type with the one to record. uploadAndStoreImageBuildFiles expects
 * that result: it uploads a copy of the list on several threads, which fills in the object keys,
 * and then registers the whole set in one call. The size taken by stat during parsing is the one
 * checked, announced and uploaded. MIME lookups share one table, built on first use. Errors travel
 * back as Result values, and the first one ends the preparation.
 */
#include "service/image_build_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "api/s3.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/oserror.hpp"
#include "support/text.hpp"

namespace vantorel::service {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

std::string trimmed(std::string_view s) {
  return std::string(gofmt::trimSpace(s));
}

// filepath.Ext: the suffix from the last "." of the final element.
std::string_view extension(std::string_view name) {
  // "archive.tar.gz" gives ".gz" and ".profile" gives the whole name, while "conf.d/run" gives
  // nothing because a separator follows its last dot. The view points into the caller's string.
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

std::string withTextCharset(std::string type) {
  // A type that already names a charset is left alone, so a registration with its own encoding
  // keeps it.
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// The table is a function-local static, so the first lookup builds it exactly once, even with
// concurrent callers. Later changes to the system file go unnoticed until the process restarts.
const std::map<std::string, std::string>& mimeTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t = {
        {".avif", "image/avif"},
        {".bmp", "image/bmp"},
        {".css", "text/css; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".gif", "image/gif"},
        {".gz", "application/gzip"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".md", "text/markdown; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".sh", "application/x-sh"},
        {".svg", "image/svg+xml"},
        {".tar", "application/x-tar"},
        {".tgz", "application/gzip"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".yaml", "application/yaml"},
        {".yml", "application/yaml"},
        {".zip", "application/zip"},
    };
    // The system's registrations win over the built-in entries.
    std::ifstream in("/etc/mime.types", std::ios::binary);
    // A file that cannot be opened is not an error: the built-in entries then stand alone.
    if (in) {
      std::ostringstream content;
      content << in.rdbuf();
      loadMimeTypes(content.str(), t);
    }
    return t;
  }();
  return table;
}

// Up to 64-bit overflow: a limit this large is no limit at all.
bool exceedsLimit(int64_t size, int64_t maxMB) {
  constexpr int64_t kMiB = 1 << 20;
  // The bound is checked before multiplying, so maxMB * kMiB cannot overflow. With a limit of 10
  // the product is 10485760 bytes: a file of exactly that size passes and one byte more is
  // refused.
  if (maxMB <= 0 || maxMB > std::numeric_limits<int64_t>::max() / kMiB) return false;
  return size > maxMB * kMiB;
}

// Blankness is judged on the trimmed text, but the chosen value comes back as it was passed in. If
// all are blank, the result is empty.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!gofmt::trimSpace(v).empty()) return std::string(v);
  return {};
}

}  // namespace

nlohmann::ordered_json toJson(const ImageBuildFile& file) {
  nlohmann::ordered_json out = {{"name", file.name}, {"size", file.size}, {"type", file.type}, {"path", file.path}};
  // Before the upload there is no object key, so the member is left out rather than printed empty.
  if (!file.address.empty()) out["address"] = file.address;
  return out;
}

Result<ImageBuildFilesUploadConfig> decodeImageBuildFilesConfig(std::string_view data) {
  auto root = json::parse(data);
  if (!root) return std::unexpected(root.error());
  nlohmann::json config;
  if (auto ok = json::read(*root, "config", config); !ok) return std::unexpected(ok.error());
  ImageBuildFilesUploadConfig out;
  if (auto ok = json::read(config, "file_max_size", out.fileMaxSizeMB); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(config, "is_public", out.isPublic); !ok) return std::unexpected(ok.error());
  // A missing or null file_type leaves the map empty, which resolveImageBuildFileType reads as no
  // restriction on types.
  if (const nlohmann::json* types = json::find(config, "file_type"); types != nullptr && !types->is_null()) {
    if (!types->is_object())
      return fail(
          fmt::format("json: cannot unmarshal {} into Go struct field .config.file_type of type "
                      "map[string]string",
                      types->is_array()    ? "array"
                      : types->is_string() ? "string"
                                           : "number"));
    for (const auto& [key, value] : types->items()) {
      if (value.is_null()) {
        // A null value keeps its key, so files matching it stay allowed; the type to record is
        // left open and falls back to the inferred one.
        out.fileType[key] = "";
      } else if (value.is_string()) {
        out.fileType[key] = value.get<std::string>();
      } else {
        return fail(fmt::format("json: cannot unmarshal {} into Go struct field .config.file_type of type string",
                                value.is_object()    ? "object"
                                : value.is_array()   ? "array"
                                : value.is_boolean() ? "bool"
                                                     : "number"));
      }
    }
  }
  return out;
}

// Entries are handled in order and the first bad one ends the parse, so no partial list is
// returned. Only metadata is read here; contents are opened at upload time.
Result<std::vector<ImageBuildFile>> parseImageBuildFiles(const std::vector<std::string>& entries) {
  std::vector<ImageBuildFile> files;
  if (entries.empty()) return files;
  if (entries.size() > kMaxImageBuildFiles)
    return fail(fmt::format("镜像构建文件数量不能超过 {} 个", kMaxImageBuildFiles));
  files.reserve(entries.size());
  std::map<std::string, bool> seen;
  for (const auto& entry : entries) {
    auto input = parseImageBuildFileInput(entry);
    if (!input) return std::unexpected(input.error());
    // The check uses the normalised target, so different sources sent to the same place collide.
    // emplace leaves an existing key alone and reports false.
    if (!seen.emplace(input->target, true).second)
      return fail(fmt::format("镜像构建文件目标路径重复: {}", input->target));
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes the S_ISREG test below,
    // while directories, devices and pipes do not.
    if (::stat(input->source.c_str(), &st) != 0)
      return fail(
          fmt::format("读取镜像构建文件 {} 失败: {}", input->source, osErrorText("stat", input->source, errno)));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("镜像构建文件必须是普通文件: {}", input->source));
    ImageBuildFile file;
    file.sourcePath = input->source;
    // Target "conf/app.yaml" yields name "app.yaml" and path "conf/app.yaml"; target "Dockerfile"
    // yields that name and an empty path.
    std::size_t slash = input->target.rfind('/');
    file.name = slash == std::string::npos ? input->target : input->target.substr(slash + 1);
    file.size = static_cast<int64_t>(st.st_size);
    // Provisional: validateImageBuildFilesAgainstConfig overwrites it with the type the platform's
    // map asks for.
    file.type = inferMIMEType(input->target);
    if (slash != std::string::npos) file.path = input->target;
    files.push_back(std::move(file));
  }
  return files;
}

// A line such as "text/plain txt TEXT # note" maps ".txt" and ".text" to "text/plain;
// charset=utf-8". Entries are assigned, not inserted, so a later line wins over an earlier one and
// over what the table held.
void loadMimeTypes(std::string_view content, std::map<std::string, std::string>& table) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    // After a last line without a newline, pos ends up beyond size() and the loop stops.
    pos = end + 1;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      // Trailing blanks leave i == j, so no empty field is stored; that is what makes the front()
      // calls below valid. Carriage returns count as blanks, so CRLF files parse too.
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // A type without extensions has nothing to register, and a first field without "/" is not a
    // MIME type. Both kinds of line are skipped, not reported.
    if (fields.size() <= 1 || fields[0].front() == '#') continue;
    if (fields[0].find('/') == std::string_view::npos) continue;
    const std::string type = withTextCharset(std::string(fields[0]));
    for (std::size_t k = 1; k < fields.size(); ++k) {
      if (fields[k].front() == '#') break;
      table["." + text::foldCase(fields[k])] = type;
    }
  }
}

std::string inferMIMEType(std::string_view name) {
  // Table keys are lower case with their dot, so "PHOTO.JPG" has to be folded to find ".jpg".
  std::string ext = text::foldCase(extension(name));
  if (ext.empty()) return std::string(kOctetStream);
  const auto& table = mimeTable();
  auto it = table.find(ext);
  return it == table.end() ? std::string(kOctetStream) : it->second;
}

std::map<std::string, std::string> normalizeFileTypeMap(const std::map<std::string, std::string>& fileType) {
  std::map<std::string, std::string> out;
  // Keys that differ just in case or surrounding blanks merge. The source map is walked in
  // ascending order, so the last one wins: with " PNG" and "png", the value of "png" is kept.
  for (const auto& [key, value] : fileType) out[text::foldCase(gofmt::trimSpace(key))] = trimmed(value);
  return out;
}

Result<std::string> resolveImageBuildFileType(const std::map<std::string, std::string>& fileType,
                                              const ImageBuildFile& file) {
  const std::string inferred = inferMIMEType(file.name);
  if (fileType.empty()) return inferred;
  const auto types = normalizeFileTypeMap(fileType);
  // "*" is tried first, so it outranks a more specific key and lets every file through, whatever
  // its extension. A blank value falls back to the inferred type.
  if (auto star = types.find("*"); star != types.end()) return firstNonBlank({star->second, inferred, kOctetStream});
  const std::string ext = text::foldCase(extension(file.name));
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  // For "Logo.PNG" the keys tried are ".png", then "png", then the inferred type. The first match
  // decides, and no match refuses the file.
  for (const std::string& key : {ext, bare, text::foldCase(inferred)}) {
    if (auto it = types.find(key); it != types.end()) return firstNonBlank({it->second, inferred, kOctetStream});
  }
  return fail(fmt::format("镜像构建文件 {} 类型不在平台允许范围内", file.name));
}

Status validateImageBuildFilesAgainstConfig(std::vector<ImageBuildFile>& files,
                                            const ImageBuildFilesUploadConfig& config) {
  for (auto& file : files) {
    // Size is checked before type, so a file that breaks both rules is reported for its size.
    // Files ahead of the failing one already have their type replaced.
    if (exceedsLimit(file.size, config.fileMaxSizeMB))
      return fail(fmt::format("镜像构建文件 {} 超过平台限制 {} MB", file.name, config.fileMaxSizeMB));
    auto type = resolveImageBuildFileType(config.fileType, file);
    if (!type) return std::unexpected(type.error());
    file.type = std::move(*type);
  }
  return {};
}

Result<std::vector<ImageBuildFile>> prepareImageBuildFiles(const api::Client& client,
                                                           const std::vector<std::string>& entries) {
  auto files = parseImageBuildFiles(entries);
  // Covers both a parse error and an empty list, so in neither case is the platform asked for its
  // configuration.
  if (!files || files->empty()) return files;
  auto data = client.S3GetConfig(std::string(kImageBuildFilesBusinessType));
  if (!data) return std::unexpected(data.error());
  auto config = decodeImageBuildFilesConfig(data->view());
  if (!config) return fail("解析镜像构建文件上传配置失败: " + config.error().text);
  if (auto ok = validateImageBuildFilesAgainstConfig(*files, *config); !ok) return std::unexpected(ok.error());
  return files;
}

Result<std::string> uploadImageBuildFile(const api::Client& client, const ImageBuildFile& file) {
  auto data = client.S3GetPutURL(std::string(kImageBuildFilesBusinessType), file.name, file.size);
  if (!data) return std::unexpected(data.error());
  auto put = api::decodeS3PutURLData(data->view());
  if (!put) return fail("解析镜像构建文件上传地址失败: " + put.error().text);
  // A blank URL or key ends the upload before the local file is opened; without a key the object
  // could not be registered later.
  if (gofmt::trimSpace(put->URL).empty()) return fail(fmt::format("镜像构建文件 {} 上传地址为空", file.name));
  if (gofmt::trimSpace(put->Key).empty()) return fail(fmt::format("镜像构建文件 {} 上传 key 为空", file.name));

  const int fd = ::open(file.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("打开镜像构建文件 {} 失败: {}", file.name, osErrorText("open", file.sourcePath, errno)));
  // Closes the descriptor on each return below. closer is declared before reader and so destroyed
  // after it, which keeps the descriptor open for as long as the reader exists.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The size taken when the entry was parsed is what the store was
  // promised; a file that has changed size since fails the upload.
  auto reader = api::fileReader(fd, file.sourcePath);
  if (auto ok = api::S3Upload(put->URL, put->Headers, reader, file.size); !ok)
    return fail(fmt::format("上传镜像构建文件 {} 失败: {}", file.name, ok.error().text));
  return put->Key;
}

// Starts one thread per file and lets the semaphore decide how many upload at once: with 10 files
// there can be ten threads, but at most four are inside upload. The uploader is called
// concurrently through one shared reference, so it must tolerate that.
Status uploadImageBuildFiles(std::vector<ImageBuildFile>& files, const FileUploader& upload) {
  std::counting_semaphore<kImageBuildUploadSlots> slots(kImageBuildUploadSlots);
  std::mutex errorsMutex;
  std::optional<Error> firstError;

  // Each task touches only its own element, so the list keeps the entry
  // order whatever order the uploads finish in.
  auto task = [&](std::size_t index) {
    slots.acquire();
    auto key = upload(files[index]);
    if (key) files[index].address = std::move(*key);
    slots.release();
    // Moving the string out does not empty key itself, so it still tells success from failure. The
    // slot is already free here, and the mutex guards firstError alone.
    if (!key) {
      std::lock_guard lock(errorsMutex);
      if (!firstError) firstError = key.error();
    }
  };

  std::vector<std::thread> workers;
  workers.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      // The closure is copied into the thread but refers to this function's locals, which stay
      // valid because every worker is joined below. i is passed by value, so the loop can move on.
      workers.emplace_back(task, i);
    } catch (const std::system_error&) {
      // Out of threads: this file uploads on the calling thread instead.
      task(i);
    }
  }
  // Joining comes first: afterwards no worker writes to files or firstError, so firstError is read
  // without the lock.
  for (auto& worker : workers) worker.join();
  if (firstError) return std::unexpected(*firstError);
  return {};
}

Result<std::vector<ImageBuildFile>> uploadAndStoreImageBuildFiles(const api::Client& client, int64_t tagID,
                                                                  const std::vector<ImageBuildFile>& files) {
  // Work happens on a copy, so the caller's list stays unchanged even when some uploads succeed
  // and another fails.
  std::vector<ImageBuildFile> uploaded = files;
  if (uploaded.empty()) return uploaded;
  auto ok = uploadImageBuildFiles(uploaded,
                                  [&client](const ImageBuildFile& file) { return uploadImageBuildFile(client, file); });
  if (!ok) return std::unexpected(ok.error());
  std::vector<api::Client::ImageBuildFilesStoreFile> store;
  store.reserve(uploaded.size());
  // Reached only when all uploads succeeded, so each address holds its key. The braces fill the
  // struct by position, so this order must match its member order.
  for (const auto& file : uploaded) store.push_back({file.name, file.size, file.type, file.path, file.address});
  if (auto stored = client.ImageBuildFilesStore(tagID, "", store); !stored) return std::unexpected(stored.error());
  return uploaded;
}

}  // namespace vantorel::service
