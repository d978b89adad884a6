/*
 * Maps object keys to files below one root directory and guards access with expiring HMAC
 * signatures. The steps of an upload are newKey, presign, authorize on the incoming request,
 * stagingFile and commit, in that order; write() takes the last two for bytes already in memory.
 * presign and authorize share secret_ and must feed sign() the same text, or issued URLs stop
 * working. fileOf checks nothing itself, so a key from outside has to pass validKey first.
 */
#include "sandbox/object_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "sandbox/form.hpp"
#include "support/percent.hpp"

namespace vantorel::sandbox {
namespace fs = std::filesystem;

namespace {

// A stored secret of another length is replaced by loadSecret, so changing this size invalidates
// the URLs issued before.
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kMaxNameBytes = 180;
// Marks unfinished uploads. stagingFile creates such names, validKey refuses them, safeName alters
// them and removeStagedUploads deletes them, so the four must agree on it.
constexpr std::string_view kStagingPrefix = ".staging-";

// Wall-clock time, since expiries are compared across restarts, where a steady clock would have no
// common origin.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The pool is seeded from the kernel; failing here means no entropy at
    // all, which a local stand-in survives with the clock.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((t >> ((i % 8) * 8)) ^ static_cast<int64_t>(i * 131));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading bytes as unsigned keeps the shift within 0 to 15; a negative char would index outside
  // the digits. Byte 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Keeps '/' between segments; everything else outside the unreserved set is
// escaped so that any file name survives the round trip through a URL.
std::string encodePath(std::string_view path) {
  // Works byte by byte, so a multi-byte character becomes several escapes: "a b/é" in UTF-8 gives
  // "a%20b/%C3%A9".
  std::string out;
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A file name as one safe key segment: separators and control characters
// become '_', the length is capped on a UTF-8 boundary.
std::string safeName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) out.push_back(c < 0x20 || c == 0x7f || c == '/' || c == '\\' ? '_' : static_cast<char>(c));
  if (out.size() > kMaxNameBytes) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With 179 ASCII
    // bytes and then a three-byte character, byte 180 is a continuation, so the cut moves to 179
    // and the whole character goes.
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  // These names would make an empty segment or walk the directory tree, and validKey refuses them.
  if (out.empty() || out == "." || out == "..") out = "file";
  // A user's file called ".staging-x" would otherwise be unaddressable and be deleted at the next
  // start; it becomes "_staging-x".
  if (out.starts_with(kStagingPrefix)) out.front() = '_';
  return out;
}

// Stricter than safeName: whatever is not unreserved turns into "_", including "/", so the result
// stays one path segment of at most 64 bytes.
std::string safeBusiness(std::string_view business) {
  std::string out;
  for (char c : business.substr(0, 64)) out.push_back(unreserved(static_cast<unsigned char>(c)) ? c : '_');
  if (out.empty() || out == "." || out == "..") out = "misc";
  return out;
}

// Returns the stored secret, or makes and stores a new one when the file is missing, unreadable or
// of the wrong length. URLs signed with an earlier secret then no longer verify.
Result<std::string> loadSecret(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (secret.size() == kSecretBytes) return secret;
  }
  std::string secret = randomBytes(kSecretBytes);
  // The secret is written beside its final place, synced and then renamed, so an interruption
  // cannot leave a half-written secret under the real name. Mode 0600 keeps a newly created file
  // private to the owner.
  const fs::path staged = file.string() + ".new";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", staged.string(), std::strerror(errno)));
  const bool written = ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size()) && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (written) fs::rename(staged, file, ec);
  if (!written || ec) return fail(fmt::format("cannot write {}", file.string()));
  return secret;
}

// Uploads cut short by a kill leave their staging files behind; no upload
// is in flight before the server starts, so every one found then is dead.
void removeStagedUploads(const fs::path& root) {
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the directory tree does not change under
  // the iterator.
  std::vector<fs::path> dead;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagingPrefix)) dead.push_back(it->path());
  }
  for (const auto& path : dead) fs::remove(path, ec);
}

struct MediaType {
  std::string_view extension;
  std::string_view type;
};
// Extensions must be lower case and include the dot, because contentTypeOf compares them with a
// lowercased suffix that starts at the dot.
constexpr MediaType kMediaTypes[] = {
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".zip", "application/zip"},
    {".md", "text/markdown; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".json", "application/json"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
    {".sh", "text/x-sh; charset=utf-8"},
};

}  // namespace

Result<std::unique_ptr<ObjectStore>> ObjectStore::open(const std::string& dataDir, int64_t presignSeconds) {
  std::error_code ec;
  fs::path root;
  std::string secret;
  // Without a data directory both the files and the secret last no longer than this store, so its
  // URLs die with it.
  bool temporary = dataDir.empty();
  if (temporary) {
    std::string pattern = (fs::temp_directory_path(ec) / "vantorel-sandbox-objects-XXXXXX").string();
    // mkdtemp replaces the X's inside `pattern`, which holds the real directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(fmt::format("cannot create {}: {}", pattern, std::strerror(errno)));
    root = pattern;
    secret = randomBytes(kSecretBytes);
  } else {
    root = fs::path(dataDir) / "objects";
    // Also creates dataDir itself, which loadSecret needs for its file. The secret lies next to
    // "objects", not in it, so no valid key reaches it and clear() leaves it alone.
    fs::create_directories(root, ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", root.string(), ec.message()));
    auto loaded = loadSecret(fs::path(dataDir) / "objects.secret");
    if (!loaded) return std::unexpected(loaded.error());
    secret = std::move(*loaded);
    removeStagedUploads(root);
  }
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<ObjectStore>(new ObjectStore(std::move(root), std::move(secret), presignSeconds, temporary));
}

ObjectStore::ObjectStore(fs::path root, std::string secret, int64_t presignSeconds, bool temporary)
    : root_(std::move(root)), secret_(std::move(secret)), presignSeconds_(presignSeconds), temporary_(temporary) {}

ObjectStore::~ObjectStore() {
  // Objects in a configured data directory must outlive the process; only the directory made by
  // open() is removed.
  if (temporary_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string ObjectStore::newKey(std::string_view businessType, std::string_view fileName) const {
  // Eight random bytes give 16 hex digits, which keep two uploads of the same file name apart:
  // "ppt" and "a/b.pdf" become "ppt/<16 digits>/a_b.pdf".
  return fmt::format("{}/{}/{}", safeBusiness(businessType), hex(randomBytes(8)), safeName(fileName));
}

std::string ObjectStore::address(std::string_view origin, std::string_view key) const {
  return fmt::format("{}{}{}", origin, kObjectPrefix, encodePath(key));
}

std::string ObjectStore::sign(std::string_view method, std::string_view path, int64_t expires,
                              std::string_view contentType) const {
  // Joins the parts with line feeds. The path is the decoded one and an absent content type still
  // leaves its empty last line, so signer and checker must pass exactly the same four values. The
  // result is 64 hex digits.
  const std::string text = fmt::format("{}\n{}\n{}\n{}", method, path, expires, contentType);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string ObjectStore::presign(std::string_view method, std::string_view origin, std::string_view key,
                                 std::string_view contentType) const {
  // With a lifetime of 0 the expiry equals the current second, which authorize already refuses.
  const int64_t expires = nowSeconds() + presignSeconds_;
  // The raw key is signed while the URL shows the escaped one: for "x/a b.txt" the signature
  // covers "/objects/x/a b.txt" and the address reads "/objects/x/a%20b.txt". Pass a content type
  // for PUT only, since authorize checks other methods with an empty one.
  const std::string path = fmt::format("{}{}", kObjectPrefix, key);
  return fmt::format("{}?expires={}&signature={}", address(origin, key), expires, sign(method, path, expires, contentType));
}

std::optional<std::string> ObjectStore::keyOfAddress(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);
  // The query is cut off before decoding, so an escaped "?" stays part of the key:
  // "/objects/a%3Fb?expires=5" gives "a?b".
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with(kObjectPrefix)) return std::nullopt;
  auto key = percent::decode(path.substr(kObjectPrefix.size()), false);
  // Validation has to follow decoding, or "%2e%2e" would slip past the check for "..".
  if (!key || !validKey(*key)) return std::nullopt;
  return key;
}

bool ObjectStore::validKey(std::string_view key) {
  if (key.empty() || key.size() > 1024) return false;
  std::size_t start = 0;
  // The "<=" lets a trailing slash yield one more, empty segment: for "a/" the second round starts
  // at 2, the size, and refuses the key. A leading slash fails the same way in the first round.
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view segment = key.substr(start, end - start);
    // Staging files are unfinished uploads: never addressable.
    if (segment.empty() || segment == "." || segment == ".." || segment.starts_with(kStagingPrefix)) return false;
    start = end + 1;
  }
  return key.find('\0') == std::string_view::npos && key.find('\\') == std::string_view::npos;
}

Out<std::string> ObjectStore::authorize(std::string_view method, std::string_view path, std::string_view query,
                                        std::string_view contentType) const {
  if (!path.starts_with(kObjectPrefix)) return notFound("对象不存在");
  std::string key(path.substr(kObjectPrefix.size()));
  if (!validKey(key)) return badRequest("对象路径无效");
  auto params = parseForm(query);
  if (!params) return refuse(403, "签名无效：查询参数编码错误");
  auto expiresText = params->find("expires");
  auto signature = params->find("signature");
  // Objects are public-read, as the platform's store serves the page images
  // and files that content shows in a browser: a GET with neither part of
  // a signature is allowed. One that carries a signature is still checked.
  if (method != "PUT" && expiresText == params->end() && signature == params->end()) return key;
  // Reached by a PUT lacking either part, and by other methods that carry just one of the two.
  if (expiresText == params->end() || signature == params->end()) return refuse(403, "缺少签名：需要 expires 和 signature");
  int64_t expires = 0;
  const std::string& digits = expiresText->second;
  // Eighteen digits always fit in int64_t, so stoll below cannot throw for range; signs and spaces
  // are refused too.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(403, "签名无效：expires 不是时间戳");
  }
  expires = std::stoll(digits);
  // Content-Type is signed for uploads only; a download carries none.
  const std::string expected = sign(method, path, expires, method == "PUT" ? contentType : std::string_view{});
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. It takes the same time wherever the bytes differ, so timing does not reveal a matching
  // prefix.
  if (signature->second.size() != expected.size() ||
      CRYPTO_memcmp(signature->second.data(), expected.data(), expected.size()) != 0) {
    return refuse(403, method == "PUT" ? "签名无效（方法、路径、有效期或 Content-Type 与签发时不符）"
                                       : "签名无效（方法、路径或有效期与签发时不符）");
  }
  // Checked after the signature, so only a genuine URL is reported as expired. The expiry second
  // itself no longer counts as valid.
  if (nowSeconds() >= expires) return refuse(403, "预签名 URL 已过期");
  return key;
}

// An absolute key would replace root_ in this join, and ".." would climb out of it; validKey rules
// out both.
fs::path ObjectStore::fileOf(std::string_view key) const { return root_ / fs::path(std::string(key)); }

bool ObjectStore::exists(std::string_view key) const {
  std::error_code ec;
  // The key is validated before the disk is touched. Directories, such as the business part of a
  // key, do not count as objects.
  return validKey(key) && fs::is_regular_file(fileOf(key), ec);
}

// Creates the parent directories but not the file itself. Staging in the target's own directory
// keeps the later rename within one directory, and the random suffix keeps parallel uploads to one
// key apart.
Result<fs::path> ObjectStore::stagingFile(std::string_view key) const {
  if (!validKey(key)) return fail("invalid object key");
  const fs::path target = fileOf(key);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
  return target.parent_path() / fmt::format("{}{}", kStagingPrefix, hex(randomBytes(8)));
}

// The rename replaces an existing object in one step, so a reader opening the key finds the old
// file or the new one. When it fails the staged file is removed, so the caller has nothing to
// clean up.
Status ObjectStore::commit(const fs::path& staged, std::string_view key) const {
  std::error_code ec;
  fs::rename(staged, fileOf(key), ec);
  if (ec) {
    fs::remove(staged, ec);
    return fail("cannot store object: " + ec.message());
  }
  return {};
}

Status ObjectStore::write(std::string_view key, std::string_view bytes) const {
  auto staged = stagingFile(key);
  if (!staged) return std::unexpected(staged.error());
  {
    std::ofstream out(*staged, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::error_code ec;
      fs::remove(*staged, ec);
      return fail("cannot write object " + std::string(key));
    }
  }
  return commit(*staged, key);
}

// Removes what lies below the root but keeps the root and the secret, so URLs issued earlier still
// verify and can be used to upload again.
void ObjectStore::clear() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) fs::remove_all(entry.path(), ec);
}

std::string ObjectStore::contentTypeOf(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  // The dot must belong to the last segment: "a.b/readme" has no extension and gets the default
  // type. Only the last suffix counts, so "x.tar.gz" is gzip.
  if (dot != std::string_view::npos && key.find('/', dot) == std::string_view::npos) {
    std::string extension(key.substr(dot));
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& media : kMediaTypes) {
      if (media.extension == extension) return std::string(media.type);
    }
  }
  return "application/octet-stream";
}

std::string requestOrigin(const Request& request) {
  const std::string* host = request.header("host");
  // The header comes from the client and ends up in generated URLs, so only characters of host
  // names, ports and bracketed IPv6 addresses pass; a value such as "a/b" falls back to the local
  // address.
  const bool plain = host != nullptr && !host->empty() && host->size() <= 255 &&
                     host->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-:[]") ==
                         std::string::npos;
  return "http://" + (plain ? *host : request.local);
}

}  // namespace vantorel::sandbox
