/*
 * Stores the token and tenant uuid as JSON in the user's configuration folder and works out which
 * values a command should use. Load, Save and Remove derive the same path from the environment on
 * each call, so nothing is cached between them. Resolve layers the environment, the stored file
 * and the flags, while Save replaces the file by way of a temporary one. Failures come back as
 * error results.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/json.hpp"
#include "support/oserror.hpp"
#include "support/text.hpp"

namespace vantorel::config {
namespace {

// An unset variable and an empty one look the same to callers; both count as not given.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// os.UserConfigDir on Unix.
Result<std::string> userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = env("HOME");
    if (dir.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  if (dir.front() != '/') return fail("path in $XDG_CONFIG_HOME is relative");
  return dir;
}

Result<std::string> configDir() {
  auto base = userConfigDir();
  if (!base) return fail("无法获取配置目录: " + base.error().text);
  return *base + "/vantorel";
}

// os.MkdirAll with the given mode for every directory it creates.
Status makeDirs(const std::string& path, mode_t mode) {
  // stat follows symbolic links, so a link to a directory is accepted as that directory.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osErrorText("mkdir", path, ENOTDIR));
  }
  // Parents are made first. The recursion ends at the first existing ancestor, and a slash at
  // position 0 is skipped because the root needs no creating.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST is tolerated because another process may create the directory between the stat above
  // and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(osErrorText("mkdir", path, errno));
  return {};
}

/// The file that writing `path` should replace: the end of its chain of
/// symbolic links (a relative link resolves against the link's folder), so
/// that a config.json linked into a dotfiles repository stays a link. A
/// link to something other than a regular file (a device, a FIFO) is
/// replaced itself: the new file must never take the place of /dev/zero.
Result<std::string> writeTarget(const std::string& path) {
  std::string current = path;
  // The limit ends a cycle of links, which would otherwise loop forever; it is reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    // Nothing to examine here, as on a first save or with a dangling link, so the file is to be
    // created at this name.
    if (::lstat(current.c_str(), &st) != 0) return current;
    if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? current : path;
    // The spare byte reveals truncation: for a size of 11 the buffer holds 12, so a result of 11
    // is complete and 12 means the link grew. A reported size of 0 falls back to 255.
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fail(osErrorText("readlink", current, errno));
    if (static_cast<std::size_t>(n) == buffer.size()) continue;  // grew meanwhile: read it again
    std::string link(buffer.data(), static_cast<std::size_t>(n));
    if (link.empty()) return fail(osErrorText("readlink", current, ENOENT));
    // A link "../c.json" found at "/a/b/config.json" becomes "/a/b/../c.json".
    if (link.front() != '/') link = current.substr(0, current.find_last_of('/') + 1) + link;
    current = std::move(link);
  }
  return fail(osErrorText("open", path, ELOOP));
}

Result<Config> decode(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() && !value->is_null()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type config.Config", json::kindName(*value)));
  }
  Config config;
  if (auto ok = json::read(*value, "jwt_token", config.JWTToken); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(*value, "tenant_uuid", config.TenantUUID); !ok) return std::unexpected(ok.error());
  return config;
}

}  // namespace

Result<std::string> FilePath() {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/config.json";
}

std::string BaseURL() {
  std::string url = env("VANTOREL_BASE_URL");
  return url.empty() ? kDefaultBaseURL : url;
}

Result<std::optional<Config>> Load() {
  auto path = FilePath();
  if (!path) return std::unexpected(path.error());
  auto content = readRegularFile(*path);
  // A missing file is an empty optional, not an error, so callers can tell "nothing stored" from
  // "unreadable".
  if (!content && content.error().err == ENOENT) return std::optional<Config>{};
  if (!content) return fail("读取配置失败: " + content.error().text);
  auto config = decode(*content);
  if (!config) return fail("解析配置失败: " + config.error().text);
  return std::optional<Config>{*config};
}

Status Save(const Config& config) {
  auto dir = configDir();
  if (!dir) return std::unexpected(dir.error());
  // The mode applies only to directories created now; existing ones keep theirs.
  if (auto made = makeDirs(*dir, 0700); !made) return fail("创建配置目录失败: " + made.error().text);

  nlohmann::ordered_json record;
  record["jwt_token"] = config.JWTToken;
  record["tenant_uuid"] = config.TenantUUID;
  std::string content;
  json::appendIndented(content, json::marshal(record), 0);

  // Write a private temporary file beside the real one and rename it over
  // the old file: a failure half-way never destroys stored credentials, and
  // the result is 0600 even when an older file had a wider mode.
  const std::string path = *dir + "/config.json";
  auto target = writeTarget(path);
  if (!target) return std::unexpected(target.error());
  // The temporary file goes in the target's own folder because rename cannot cross file systems.
  // The folder is empty when the target sits directly under the root.
  const std::string folder = target->substr(0, target->find_last_of('/'));
  std::string tmpl = (folder.empty() ? std::string("/") : folder) + "/.config.json.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp needs a writable, NUL-terminated buffer, since it puts the chosen name in place of the
  // X's.
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return fail(osErrorText("open", path, errno));
  const std::string tmpPath(name.data());
  // The caller passes errno in as an argument, so it is read before close and unlink can overwrite
  // it.
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return fail(osErrorText(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    // write may accept only part of the data, so the loop drops what was written and goes on with
    // the rest.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so that a crash cannot leave the real name pointing at unwritten
  // data.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  // abandon is not used from here on, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpPath.c_str());
    return fail(osErrorText("close", path, err));
  }
  if (::rename(tmpPath.c_str(), target->c_str()) != 0) {
    int err = errno;
    ::unlink(tmpPath.c_str());
    return fail(osErrorText("rename", path, err));
  }
  return {};
}

Status Remove() {
  auto path = FilePath();
  if (!path) return std::unexpected(path.error());
  // Removing a file that does not exist succeeds, so the call can be repeated.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail("删除配置失败: " + osErrorText("remove", *path, errno));
  return {};
}

// Later layers win: environment, then file, then flags. Each field is merged alone and empty
// values never override, so a token from a flag can pair with a stored tenant. An unreadable file
// fails the call even when both flags are given.
Result<Config> Resolve(const std::string& flagToken, const std::string& flagTenant) {
  Config merged{env("VANTOREL_JWT_TOKEN"), env("VANTOREL_TENANT_UUID")};
  auto stored = Load();
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    if (!(*stored)->JWTToken.empty()) merged.JWTToken = (*stored)->JWTToken;
    if (!(*stored)->TenantUUID.empty()) merged.TenantUUID = (*stored)->TenantUUID;
  }
  if (!flagToken.empty()) merged.JWTToken = flagToken;
  if (!flagTenant.empty()) merged.TenantUUID = flagTenant;
  return merged;
}

std::string MaskToken(const std::string& token) {
  auto chars = text::splitRunes(token);
  if (chars.empty()) return "";
  // With eight or fewer characters, the first and last four would reveal the whole token. Nine is
  // the shortest that shows any: "abcdefghi" becomes "abcd****fghi".
  if (chars.size() <= 8) return "****";
  std::string masked;
  for (std::size_t i = 0; i < 4; ++i) masked += chars[i];
  masked += "****";
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) masked += chars[i];
  return masked;
}

}  // namespace vantorel::config
