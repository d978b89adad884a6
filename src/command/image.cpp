#include "api/image.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

CommandSpec imageListCommand() {
  return platformLeaf("list", "镜像列表", {},
                      {
                          intFlag("page", "页码", "1"),
                          intFlag("page-size", "每页数量", "20"),
                          stringFlag("name", "按名称过滤"),
                          intFlag("images-type", "镜像类型 (100=全部,0=容器,1=虚拟机)", "100"),
                      },
                      [](const api::Client& c, const Ids&, const Invocation& in) {
                        const int64_t type = in.isSet("images-type") ? in.integer("images-type") : api::kAllImageTypes;
                        return c.ImageList(in.integer("page"), in.integer("page-size"), in.string("name"), type);
                      });
}

CommandSpec imageFlavorsCommand() {
  return platformLeaf(
      "flavors", "列出镜像可用规格", {}, {intFlag("type", "镜像类型 (0=容器,1=虚拟机)", "0")},
      [](const api::Client& c, const Ids&, const Invocation& in) { return c.ImageFlavors(in.integer("type")); },
      {"family"});
}

CommandSpec imageSaveCommand() {
  return platformAction("save", "保存镜像", {},
                        {
                            required(stringFlag("image-name", "镜像名称（必填）")),
                            required(stringFlag("image-tag", "镜像标签（必填）")),
                            stringFlag("conn-config", "连接配置（JSON 字符串）", std::string(api::kDefaultConnConfig)),
                            stringFlag("min-flavor", "最小规格配置，如 1CPU_2048M、4CPU_8192M",
                                       std::string(api::kDefaultMinFlavor)),
                        },
                        [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
                          auto connConfig = resolveContent(in.string("conn-config"));
                          if (!connConfig) return std::unexpected(connConfig.error());
                          if (auto ok = api::ValidateConnConfig(*connConfig); !ok) output::Fail(ok.error().text);
                          const std::string& minFlavor = in.string("min-flavor");
                          if (auto ok = api::ValidateImageMinFlavor(minFlavor); !ok) output::Fail(ok.error().text);
                          printOrFail(
                              c.ImageSave(in.string("image-name"), in.string("image-tag"), *connConfig, minFlavor));
                          return {};
                        });
}

}  // namespace

CommandSpec imageGroup() {
  return group("image", "镜像管理",
               {
                   imageListCommand(),
                   imageFlavorsCommand(),
                   imageSaveCommand(),
                   group("build", "镜像构建任务管理",
                         {
                             imageBuildStartCommand(),
                             imageBuildSaveCommand(),
                         }),
               });
}

}  // namespace vantorel::command
