#include "command/groups.hpp"
#include "command/root.hpp"

namespace vantorel::command {

CommandSpec chapterGroup() {
  return group("chapter", "章节管理",
               {});
}

}  // namespace vantorel::command
