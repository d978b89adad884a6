// The image catalogue: listing, flavors, and saving an image with its
// connection configuration and minimum flavor.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "sandbox/routes/catalogue.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/routes.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// Answers catalogue requests and holds the image lookups and writes that the build code shares. A
// saved image passes the flavor check and parseConnConfig before storeImage touches the records,
// so a refused request leaves them unchanged. The image name is the key: findImage decides whether
// storeImage adds a record or extends the one already there. The build push goes through the same
// storeImage, with additional members laid over the record. seedCatalogue supplies the starting
// images.
constexpr int64_t kAllImageTypes = 100;

nlohmann::json family(std::string_view name, std::string_view cpu, int64_t memory, std::string_view gpuCore,
                      int64_t gpuMemory) {
  return {{"name", name}, {"cpu", cpu}, {"memory", memory}, {"gpu_core", gpuCore}, {"gpu_memory", gpuMemory}};
}

// <digits>[.<digits>]CPU_<digits>M
bool validMinFlavor(std::string_view text) {
  // Moves i past a run of digits and reports whether there was at least one. Since i is taken by
  // reference, each call continues where the last one stopped.
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
    return i > start;
  };
  std::size_t i = 0;
  if (!digits(i)) return false;
  // The fraction is optional, but a dot must be followed by digits. For "0.25CPU_512M" i goes from
  // 1 past the dot to 2, then to 4, where "CPU_" has to begin.
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits(i)) return false;
  }
  // i is at most text.size() here, so substr cannot throw; at the end of the text it gives an
  // empty view and the check fails.
  if (text.substr(i, 4) != "CPU_") return false;
  i += 4;
  if (!digits(i)) return false;
  // The M must be the very last character. In "4CPU_4096M" the digits end at i = 9 and the size is
  // 10, so 9 + 1 matches; trailing text would break the equality.
  return i + 1 == text.size() && text[i] == 'M';
}

Out<nlohmann::json> list(Ctx& ctx) {
  auto type = optionalInt(ctx.query(), "images_type");
  if (!type) return std::unexpected(type.error());
  auto window = pageWindow(ctx.query(), 20);
  if (!window) return std::unexpected(window.error());
  RecordQuery query(kind::kImage);
  if (const std::string name = textOr(ctx.query(), "name"); !name.empty()) query.contains("name", name);
  // Leaving images_type out means the same as sending 100: no type filter is added. Other values
  // must match exactly.
  if (const int64_t wanted = type->value_or(kAllImageTypes); wanted != kAllImageTypes) {
    query.equals("images_type", wanted);
  }
  auto page = ctx.records.page(query, window->offset, window->limit);
  // Only page.items is moved from, so page.total can still be read afterwards. The rows that
  // pageJson puts under "list" are returned under "images".
  return nlohmann::json{{"images", pageJson(std::move(page.items), page.total)["list"]}, {"total", page.total}};
}

Out<nlohmann::json> flavors(Ctx& ctx) {
  auto type = requireInt(ctx.query(), "type");
  if (!type) return std::unexpected(type.error());
  // Needed before imageFamilies, which answers every type other than the virtual machine one with
  // the container families.
  if (*type != kContainerImage && *type != kVirtualMachineImage) return badRequest("参数 type 必须是 0 或 1");
  auto families = imageFamilies(*type);
  const auto total = static_cast<int64_t>(families.size());
  return nlohmann::json{{"images_families", nlohmann::json(families)}, {"total", total}};
}

Out<nlohmann::json> save(Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  // All four members are first checked for their JSON type and only then for presence, so a
  // min_flavor of the wrong type is reported before a missing image_name.
  auto name = jsonText(*body, "image_name");
  if (!name) return std::unexpected(name.error());
  auto tag = jsonText(*body, "image_tag");
  if (!tag) return std::unexpected(tag.error());
  auto conn = jsonText(*body, "conn_config");
  if (!conn) return std::unexpected(conn.error());
  auto flavor = jsonText(*body, "min_flavor");
  if (!flavor) return std::unexpected(flavor.error());
  if (!*name || (*name)->empty()) return badRequest("缺少参数 image_name");
  if (!*tag || (*tag)->empty()) return badRequest("缺少参数 image_tag");
  if (!*flavor || !validMinFlavor(**flavor)) {
    return badRequest("min_flavor 格式错误，应为 <CPU>CPU_<内存>M，例如 0.25CPU_512M 或 4CPU_4096M");
  }
  auto config = parseConnConfig(conn->value_or(""));
  if (!config) return config;
  return storeImage(ctx.records, **name, **tag, std::move(*config), **flavor, nlohmann::json::object());
}

}  // namespace

// A connection configuration maps connection types to forms, each holding
// a `param` array.
Out<nlohmann::json> parseConnConfig(const std::string& text) {
  auto value = json::parse(text);
  if (!value || !(value->is_object() || value->is_null())) return badRequest("conn_config 必须是合法的 JSON 对象");
  // A JSON null passes the check above only to be refused here together with {}, so both get the
  // message about the expected form.
  if (value->is_null() || value->empty()) return badRequest("conn_config 必须是连接类型到参数表单的对象");
  for (const auto& [type, form] : value->items()) {
    if (!form.is_object() && !form.is_null()) return badRequest(fmt::format("conn_config 的 {} 必须是对象", type));
    // A null form counts as one without param: {"ssh": null} is refused here, while {"ssh":
    // {"param": []}} passes.
    const auto* param = form.is_object() ? json::find(form, "param") : nullptr;
    if (param == nullptr) return badRequest(fmt::format("conn_config 的 {} 必须包含 param 数组", type));
    if (!param->is_array() && !param->is_null()) return badRequest(fmt::format("conn_config 的 {} 的 param 必须是数组", type));
  }
  return std::move(*value);
}

// Adds the image or, when the name is known, adds the tag to it. Configuration and minimum flavor
// belong to the whole image, so saving a new tag replaces them for the older tags too.
nlohmann::json storeImage(Records& records, const std::string& name, const std::string& tag, nlohmann::json config,
                          const std::string& minFlavor, const nlohmann::json& extra) {
  auto image = findImage(records, name);
  if (!image) {
    nlohmann::json record = {{"name", name},
                             {"tags", nlohmann::json::array({tag})},
                             {"conn_config", std::move(config)},
                             {"images_type", kContainerImage},
                             {"min_flavor", minFlavor},
                             {"description", ""}};
    // Applied last, so members in extra win over the defaults above, such as the empty
    // description.
    record.update(extra);
    return records.insert(kind::kImage, 0, std::move(record));
  }
  auto& tags = (*image)["tags"];
  if (!tags.is_array()) tags = nlohmann::json::array();
  // A tag already listed is not added twice: saving "22.04" again leaves ["22.04", "20.04"] as it
  // is, and new tags go to the end.
  if (std::find(tags.begin(), tags.end(), nlohmann::json(tag)) == tags.end()) tags.push_back(tag);
  (*image)["conn_config"] = std::move(config);
  (*image)["min_flavor"] = minFlavor;
  // update overwrites only the members that extra names; others, such as id and an existing uuid,
  // stay.
  image->update(extra);
  records.put(kind::kImage, *image);
  return records.get(kind::kImage, memberInt(*image, "id")).value_or(*image);
}

std::vector<nlohmann::json> imageFamilies(int64_t imageType) {
  if (imageType == kVirtualMachineImage) {
    return {family("vm.medium", "2", 4096, "0", 0), family("vm.large", "4", 8192, "0", 0),
            family("vm.gpu", "8", 16384, "1", 8192)};
  }
  return {family("small", "0.5", 1024, "", 0), family("medium", "1", 2048, "0", 0), family("large", "2", 4096, "0", 0),
          family("xlarge", "4", 8192, "0", 0)};
}

// Matches the whole name, unlike the "contains" filter in list.
std::optional<nlohmann::json> findImage(Records& records, std::string_view name) {
  return records.first(RecordQuery(kind::kImage).equals("name", name));
}

// Inserts without looking the names up first, unlike storeImage, so it needs a catalogue that does
// not hold these images yet.
void seedCatalogue(Records& records) {
  const nlohmann::json param = {{"param", nlohmann::json::array()}};
  records.insert(kind::kImage, 0,
                 {{"name", "ubuntu"},
                  {"tags", nlohmann::json::array({"22.04", "20.04"})},
                  {"conn_config", {{"ssh", param}, {"vnc", param}, {"console", param}}},
                  {"images_type", kContainerImage},
                  {"min_flavor", "1CPU_2048M"},
                  {"description", "Ubuntu 基础镜像"}});
  records.insert(kind::kImage, 0,
                 {{"name", "python"},
                  {"tags", nlohmann::json::array({"3.11", "3.12"})},
                  {"conn_config", {{"console", param}, {"jupyter", param}}},
                  {"images_type", kContainerImage},
                  {"min_flavor", "0.5CPU_1024M"},
                  {"description", "Python 运行环境"}});
  records.insert(kind::kImage, 0,
                 {{"name", "centos-vm"},
                  {"tags", nlohmann::json::array({"7.9"})},
                  {"conn_config", {{"ssh", param}, {"rdp", param}}},
                  {"images_type", kVirtualMachineImage},
                  {"min_flavor", "2CPU_4096M"},
                  {"description", "CentOS 虚拟机"}});
}

std::vector<Route> imageRoutes() {
  const std::string base = "/api/tenant/{tenant}";
  return {
      {"GET", base + "/image/list", list},
      {"GET", base + "/image-families/list", flavors},
      {"POST", base + "/image-builder/image/save", save},
  };
}

}  // namespace vantorel::sandbox::routes
