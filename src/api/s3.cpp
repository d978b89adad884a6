#include "api/s3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "api/client.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/oserror.hpp"
#include "support/progress.hpp"

namespace vantorel::api {
namespace {

/// Only this much of a refusal is kept for the error message.
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr std::chrono::seconds kUploadTimeout{300};
/// An upload with no overall limit still gives up on a peer that moves no
/// byte at all for this long, so a dead store cannot hang the run.
constexpr std::chrono::seconds kUploadStallLimit{300};

bool isTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "object";
  }
}

/// Header sets from the platform describe what to sign, not how to frame the
/// request: the body's length and the host come from the request itself, as
/// in Go's request writer, so a stray Content-Length can never desynchronise
/// the body from what is announced.
bool framingHeader(std::string_view canonical) {
  return canonical == "Content-Length" || canonical == "Transfer-Encoding" || canonical == "Trailer" ||
         canonical == "Host";
}

/// The process-wide client of S3UploadFile: no overall limit, so a large
/// video is never cut off; the answer is never read beyond a small prefix.
/// Never destroyed: its idle TLS connections must not be freed after
/// OpenSSL cleaned itself up at exit.
const http::HttpClient& defaultUploadClient() {
  static const http::HttpClient& client = *new http::HttpClient([] {
    http::ClientOptions options;
    options.timeout = std::chrono::milliseconds{0};
    options.stallTimeout = kUploadStallLimit;
    options.maxResponseBytes = kErrorBodyLimit;
    options.truncateResponse = true;
    options.hideQueryInErrors = true;
    return options;
  }());
  return client;
}

/// Closes a descriptor on every way out.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Counts the bytes handed to the transfer toward the terminal's progress
/// line; the reader itself when the line is off.
http::BodyReader counted(http::BodyReader reader, progress::Transfer& meter) {
  if (!progress::enabled()) return reader;
  return [reader = std::move(reader), &meter](char* buffer, std::size_t size) -> Result<std::size_t> {
    auto got = reader(buffer, size);
    if (got) meter.advance(*got);
    return got;
  };
}

}  // namespace

// ---- platform endpoints -----------------------------------------------------

Result<RawJson> Client::S3GetPutURL(const std::string& businessType, const std::string& fileName,
                                    int64_t fileSize) const {
  return Get(fmt::format("{}/s3/put-url", baseApi_), {{"business_type", businessType},
                                                       {"tenant_id", tenantUUID_},
                                                       {"file_name", fileName},
                                                       {"file_size", std::to_string(fileSize)}});
}

Result<RawJson> Client::S3GetURL(const std::string& resourceURL, const std::string& businessType) const {
  return Get(fmt::format("{}/s3/v2/get-url", baseApi_),
             {{"get-url", resourceURL}, {"tenant_id", tenantUUID_}, {"business_type", businessType}});
}

Result<RawJson> Client::S3GetConfig(const std::string& businessType) const {
  return Get(fmt::format("{}/s3/config", baseApi_), {{"business_type", businessType}});
}

// ---- decoding ---------------------------------------------------------------

Result<S3Headers> decodeS3Headers(const nlohmann::json& value) {
  S3Headers headers;
  if (value.is_null()) return headers;
  if (!value.is_object())
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", kindOf(value)));
  for (const auto& [name, member] : value.items()) {
    if (member.is_string()) {
      headers[name] = {member.get<std::string>()};
    } else if (member.is_array()) {
      auto& values = headers[name];
      for (const auto& element : member)
        if (element.is_string()) values.push_back(element.get<std::string>());
    }
  }
  return headers;
}

Result<S3PutURLData> decodeS3PutURLData(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return std::unexpected(value.error());
  S3PutURLData data;
  if (auto ok = json::read(*value, "get_url", data.GetURL); !ok) return std::unexpected(ok.error());
  if (const nlohmann::json* headers = json::find(*value, "headers")) {
    auto decoded = decodeS3Headers(*headers);
    if (!decoded) return std::unexpected(decoded.error());
    data.Headers = std::move(*decoded);
  }
  if (auto ok = json::read(*value, "key", data.Key); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(*value, "url", data.URL); !ok) return std::unexpected(ok.error());
  return data;
}

// ---- uploads ----------------------------------------------------------------

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

http::Headers putHeaders(const S3Headers& headers) {
  http::Headers out;
  for (const auto& [name, values] : headers) {
    std::string canonical = canonicalHeaderKey(name);
    if (framingHeader(canonical)) continue;
    for (const auto& value : values) out.emplace_back(canonical, value);
  }
  // Names that differ only in case become one name whose values follow one
  // another, as adding them to one header map would.
  std::stable_sort(out.begin(), out.end(), [](const http::Header& a, const http::Header& b) { return a.first < b.first; });
  return out;
}

http::BodyReader bytesReader(std::string_view bytes) {
  return [bytes](char* buffer, std::size_t size) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(size, bytes.size());
    std::copy_n(bytes.data(), n, buffer);
    bytes.remove_prefix(n);
    return n;
  };
}

http::BodyReader fileReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buffer, std::size_t size) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(osErrorText("read", path, errno));
    }
  };
}

Status S3UploadFile(const std::string& url, const S3Headers& headers, const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail("打开文件失败: " + osErrorText("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail("获取文件信息失败: " + osErrorText("stat", path, errno));

  progress::Transfer meter(info.st_size);
  auto response =
      defaultUploadClient().put(url, putHeaders(headers), counted(fileReader(file.get(), path), meter), info.st_size);
  if (!response) return fail("上传文件失败: " + response.error().text);
  if (response->status != 200) return fail(fmt::format("上传失败，状态码: {}", response->status));
  return {};
}

Status S3Upload(const std::string& url, const S3Headers& headers, http::BodyReader body, int64_t length) {
  if (!body) body = bytesReader({});
  http::ClientOptions options;
  options.timeout = kUploadTimeout;
  options.maxResponseBytes = kErrorBodyLimit;
  options.truncateResponse = true;
  options.hideQueryInErrors = true;
  const http::HttpClient client(std::move(options));
  progress::Transfer meter(length);
  auto response = client.put(url, putHeaders(headers), counted(std::move(body), meter), length);
  if (!response) return fail("S3 上传失败: " + response.error().text);
  if (response->status >= 200 && response->status <= 299) return {};
  return fail(fmt::format("S3 上传失败: [{}] {}", response->status, gofmt::trimSpace(response->body)));
}

}  // namespace vantorel::api
