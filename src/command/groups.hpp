#pragma once
// One function per top-level group, each defined in the file of that name.
#include "command/tree.hpp"

namespace vantorel::command {

CommandSpec authGroup();
CommandSpec tenantGroup();
CommandSpec registryGroup();
CommandSpec courseGroup();
CommandSpec resourceGroup();
CommandSpec chapterGroup();
CommandSpec scenarioGroup();
CommandSpec elementGroup();
CommandSpec taskGroup();
CommandSpec s3Group();
CommandSpec assetGroup();
CommandSpec imageGroup();
CommandSpec playgroundGroup();
CommandSpec regionGroup();

}  // namespace vantorel::command
