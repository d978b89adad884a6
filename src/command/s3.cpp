#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

std::vector<CommandSpec> s3GroupCommands() {
  return {
      platformLeaf("get-put-url", "获取 S3 文件上传的预签名 URL", {},
                   {required(stringFlag("business-type", "业务类型（必填）")),
                    required(stringFlag("file-name", "文件名（必填）")),
                    required(int64Flag("file-size", "文件大小（字节，必填）"))},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     return c.S3GetPutURL(in.string("business-type"), in.string("file-name"), in.integer("file-size"));
                   }),
      platformLeaf("get-url", "通过 S3 资源 URL 获取带签名的下载 URL", {},
                   {required(stringFlag("get-url", "S3 资源 URL（必填）")),
                    required(stringFlag("business-type", "业务类型（必填）"))},
                   [](const api::Client& c, const Ids&, const Invocation& in) {
                     return c.S3GetURL(in.string("get-url"), in.string("business-type"));
                   }),
  };
}

}  // namespace vantorel::command
