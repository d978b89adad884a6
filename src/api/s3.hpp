#pragma once
// Object storage reached through presigned addresses: the platform hands out
// a PUT address (S3GetPutURL, a Client method) and the bytes go straight to
// the store with one of the two uploads below, outside the platform client
// (no platform headers, no request logging).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

/// Header name → values, in the order they are to be sent.
using S3Headers = std::map<std::string, std::vector<std::string>>;

/// The `data` of the presigned-upload answer.
struct S3PutURLData {
  std::string GetURL;  ///< get_url: where the object is read afterwards
  S3Headers Headers;   ///< headers: to accompany the PUT
  std::string Key;     ///< key: the object key
  std::string URL;     ///< url: the presigned PUT address
};

/// Lenient header decoding: a string is one value, an array keeps its string
/// elements (others skipped), any other member value drops the name; null
/// gives no headers. Fails only when `value` is neither an object nor null.
Result<S3Headers> decodeS3Headers(const nlohmann::json& value);

/// Decodes the presigned answer; `headers` with decodeS3Headers, the other
/// members strict on type and lenient on presence.
Result<S3PutURLData> decodeS3PutURLData(std::string_view raw);

/// Go's textproto.CanonicalMIMEHeaderKey: "content-type" → "Content-Type";
/// a name holding a byte that is not a token character stays as it is.
std::string canonicalHeaderKey(std::string_view name);

/// The header lines of a PUT: every value under its canonical name, values
/// added (never replaced) so names differing only in case merge.
http::Headers putHeaders(const S3Headers& headers);

/// PUTs the file at `path` with a Content-Length from the open file's size,
/// through one process-wide client with no overall time-out. Only status
/// 200 succeeds. Safe to call from several threads at once.
Status S3UploadFile(const std::string& url, const S3Headers& headers, const std::string& path);

/// PUTs `length` bytes read from `body` through a client of its own with a
/// 300-second limit. Any 2xx succeeds; otherwise the error carries the
/// status and at most 4096 bytes of the answer, trimmed. Safe to call from
/// several threads at once.
Status S3Upload(const std::string& url, const S3Headers& headers, http::BodyReader body, int64_t length);

/// A reader over bytes the caller keeps alive for the upload.
http::BodyReader bytesReader(std::string_view bytes);
/// A reader over an open file descriptor (read from its current offset);
/// the caller keeps the descriptor open for the upload. `path` names the
/// file in read errors.
http::BodyReader fileReader(int fd, std::string path);

}  // namespace vantorel::api
