#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec s3Group() {
  return group("s3", "S3 文件上传管理",
               {});
}

}  // namespace vantorel::command
