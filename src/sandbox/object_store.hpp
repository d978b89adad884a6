#pragma once
// The sandbox's object store: files under the data directory, addressed by
// key below /objects/. Uploads need a presigned URL; downloads are
// public-read (a GET without signature is served, one with a signature must
// carry a valid one). A URL carries
// `expires` (Unix seconds) and `signature`, an HMAC-SHA256 over the method,
// the decoded path, the expiry and the Content-Type the upload must carry,
// keyed with a secret kept in the data directory (or made per process), so
// URLs stay valid across a restart with the same data.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/router.hpp"
#include "support/error.hpp"

namespace vantorel::sandbox {

inline constexpr std::string_view kObjectPrefix = "/objects/";

class ObjectStore {
 public:
  /// `dataDir` empty: objects go to a private temporary directory that is
  /// removed with the store. `presignSeconds` may be 0 (URLs born expired).
  static Result<std::unique_ptr<ObjectStore>> open(const std::string& dataDir, int64_t presignSeconds);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  /// A fresh key "<business>/<random>/<name>" with both parts made safe.
  std::string newKey(std::string_view businessType, std::string_view fileName) const;
  /// The unsigned address of an object on `origin` ("http://host:port").
  std::string address(std::string_view origin, std::string_view key) const;
  /// A URL allowing `method` on the object until now + the lifetime. A PUT
  /// URL minted with a content type accepts only uploads carrying it.
  std::string presign(std::string_view method, std::string_view origin, std::string_view key,
                      std::string_view contentType = {}) const;
  /// The key of an address this store handed out (any host), or nullopt.
  static std::optional<std::string> keyOfAddress(std::string_view url);
  /// Checks a request for an object: the key, or a 403/400 refusal. A PUT
  /// needs a valid signature; a GET only when it carries one.
  Out<std::string> authorize(std::string_view method, std::string_view path, std::string_view query,
                             std::string_view contentType) const;

  std::filesystem::path fileOf(std::string_view key) const;
  bool exists(std::string_view key) const;
  /// Stores bytes made inside the sandbox (conversion output) under `key`.
  Status write(std::string_view key, std::string_view bytes) const;
  /// A temporary file beside where `key` will live; commit() moves it in.
  Result<std::filesystem::path> stagingFile(std::string_view key) const;
  Status commit(const std::filesystem::path& staged, std::string_view key) const;
  /// Empties the store (administration reset).
  void clear() const;

  /// The media type told by a key's extension.
  static std::string contentTypeOf(std::string_view key);
  /// A valid key: non-empty segments, none "." or "..", no NUL or backslash.
  static bool validKey(std::string_view key);

  /// The signature text for the parts; exposed for tests.
  std::string sign(std::string_view method, std::string_view path, int64_t expires,
                   std::string_view contentType) const;

 private:
  ObjectStore(std::filesystem::path root, std::string secret, int64_t presignSeconds, bool temporary);
  std::filesystem::path root_;
  std::string secret_;
  int64_t presignSeconds_;
  bool temporary_;
};

/// "http://host:port" the request came in on (its Host header, or the local
/// address when the header is missing or not a plain host).
std::string requestOrigin(const Request& request);

}  // namespace vantorel::sandbox
