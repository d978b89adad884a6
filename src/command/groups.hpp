#pragma once
// The commands of each top-level group, each defined in the file of that
// name; the groups themselves (name, usage, order) are listed in root.cpp.
#include <vector>

#include "command/tree.hpp"

namespace vantorel::command {

std::vector<CommandSpec> authGroupCommands();
std::vector<CommandSpec> tenantGroupCommands();
std::vector<CommandSpec> registryGroupCommands();
std::vector<CommandSpec> courseGroupCommands();
std::vector<CommandSpec> resourceGroupCommands();
std::vector<CommandSpec> chapterGroupCommands();
std::vector<CommandSpec> scenarioGroupCommands();
std::vector<CommandSpec> elementGroupCommands();
std::vector<CommandSpec> taskGroupCommands();
std::vector<CommandSpec> s3GroupCommands();
std::vector<CommandSpec> assetGroupCommands();
std::vector<CommandSpec> imageGroupCommands();
std::vector<CommandSpec> playgroundGroupCommands();
std::vector<CommandSpec> regionGroupCommands();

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
