#pragma once
// One function per top-level group, each defined in the file of that name.
#include <vector>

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

// Leaves that sit inside a group owned by another file, in the order their
// group lists them.
/// element create-or-update-learn-material, element create-or-update-video
std::vector<CommandSpec> elementMediaCommands();
/// image build start
CommandSpec imageBuildStartCommand();
/// image build save
CommandSpec imageBuildSaveCommand();
/// playground save-image-list (a region request, defined with the region group)
CommandSpec playgroundSaveImageListCommand();
/// playground detect-wait
CommandSpec playgroundDetectWaitCommand();

}  // namespace vantorel::command
