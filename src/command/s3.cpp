/*
 * Offers two commands that ask the platform for S3 addresses: one for an upload grant, one for a
 * signed download. Both take flags and no positional ids, and platformLeaf obtains the client and
 * prints the answer, so each lambda here just maps flags to one client call. No file content
 * passes through this code.
 */
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kPutArgs[] = {
    {"business-type", "What the upload is for, as the platform names it (for example upload_course_make_ppt)."},
    {"file-name", "The file's name, with its extension."},
    {"file-size", "The file's size in bytes."},
};
constexpr ArgumentNote kGetArgs[] = {
    {"get-url", "The object's address: `get_url` from s3_get_put_url or an address stored in a record."},
    {"business-type", "The business type the object was uploaded with."},
};
// The first member of each entry must match a leaf name below. Here "get-url" is the command; in
// kGetArgs it is the flag of the same spelling.
constexpr LeafNotes kS3Notes[] = {
    {"get-put-url",
     {"Mints a presigned upload grant: `url` (PUT the bytes there with the returned `headers`), `get_url` (the "
      "object's address afterwards) and `key`. The upload itself is not done by this tool.",
      kPutArgs}},
    {"get-url", {"A signed download URL for a stored object.", kGetArgs}},
};

}  // namespace

std::vector<CommandSpec> s3GroupCommands() {
  return withNotes(kS3Notes, {
      platformLeaf("get-put-url", "获取 S3 文件上传的预签名 URL", {},
                   {required(stringFlag("business-type", "业务类型（必填）")),
                    required(stringFlag("file-name", "文件名（必填）")),
                    required(int64Flag("file-size", "文件大小（字节，必填）"))},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     // The name and size are what the flags state; no local file is opened to
                     // measure it.
                     return c.S3GetPutURL(in.string("business-type"), in.string("file-name"), in.integer("file-size"));
                   }),
      platformLeaf("get-url", "通过 S3 资源 URL 获取带签名的下载 URL", {},
                   {required(stringFlag("get-url", "S3 资源 URL（必填）")),
                    required(stringFlag("business-type", "业务类型（必填）"))},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     return c.S3GetURL(in.string("get-url"), in.string("business-type"));
                   }),
  });
}

}  // namespace vantorel::command
