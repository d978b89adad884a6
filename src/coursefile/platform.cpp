/*
 * Reads a course back from the platform and builds the same Course structure that a course
 * document describes. readPlatformCourse goes from the top down: the course record, its resources,
 * then chapters, scenarios, elements, tasks and conditions. Where an answer already carries the
 * nested list, that list is used; otherwise a further request fetches it with the parent's id, so
 * an id must be known before its children are read. The first failed request or required field
 * ends the whole read with an error. coursesNamed is a separate lookup that turns a course name
 * into ids.
 */
#include "coursefile/platform.hpp"

#include <fmt/format.h>

#include "coursefile/schema.hpp"
#include "support/json.hpp"

namespace vantorel::coursefile {
namespace {

using Json = nlohmann::json;

// Also the test for the last page: a page with fewer items than this ends the paging loops. The
// platform must therefore honour the size asked for; if it cut pages to 50, reading would stop
// after the first 50 items.
constexpr int64_t kPageSize = 100;
// Bounds a platform that keeps answering full pages.
constexpr int kMaxPages = 1000;

// Passes a request's own error on unchanged; only a parse failure gets `what` in its message. The
// parsed value owns its data, so the answer may be a temporary.
Result<Json> decode(const Result<api::RawJson>& answer, std::string_view what) {
  if (!answer) return std::unexpected(answer.error());
  auto value = json::parse(answer->view());
  if (!value) return fail(fmt::format("reading {}: {}", what, value.error().text));
  return *value;
}

Status readField(const Json& record, std::string_view key, auto& out, std::string_view what) {
  if (auto ok = json::read(record, key, out); !ok) return fail(fmt::format("reading {}: {}", what, ok.error().text));
  return {};
}

// An id of 0 counts as no id. Callers differ in what they make of that: chapters, scenarios and
// elements fail without one, while resources, tasks and conditions are kept with an empty id.
std::optional<int64_t> recordID(const Json& record) {
  int64_t id = 0;
  if (!json::read(record, "id", id) || id == 0) return std::nullopt;
  return id;
}

// An inline array is the final answer even when it is empty, so no request is made for it. A
// member that is absent or not an array leads to `fetch`, whose error is passed on.
Result<Json> listOrFetch(const Json& record, std::string_view member, auto fetch) {
  if (const auto* inline_ = json::find(record, member); inline_ != nullptr && inline_->is_array()) return *inline_;
  return fetch();
}

Result<Condition> readCondition(const Json& c) {
  Condition out;
  out.id = recordID(c);
  if (auto ok = readField(c, "name", out.name, "a condition"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(c, "type", out.type, "a condition"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(c, "layer", out.layer, "a condition"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(c, "score", out.score, "a condition"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(c, "description", out.description, "a condition"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(c, "listorder_id", out.listorder, "a condition"); !ok) return std::unexpected(ok.error());
  // Script and content are taken over as JSON whatever their kind, so unlike the fields above they
  // cannot fail the condition.
  if (const auto* v = json::find(c, "script")) out.script = *v;
  if (const auto* v = json::find(c, "content")) out.content = *v;
  return out;
}

// The element's id is needed because the platform addresses a task's details by element and task
// together.
Result<Task> readTask(const api::Client& client, int64_t elementID, const Json& t) {
  Task out;
  out.id = recordID(t);
  if (auto ok = readField(t, "name", out.name, "a task"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(t, "layer", out.layer, "a task"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(t, "description", out.description, "a task"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(t, "analysis", out.analysis, "a task"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(t, "listorder_id", out.listorder, "a task"); !ok) return std::unexpected(ok.error());
  auto conditions = listOrFetch(t, "conditions", [&]() -> Result<Json> {
    auto detail = decode(client.TaskGet(elementID, out.id.value_or(0)), "a task");
    if (!detail) return detail;
    const auto* list = json::find(*detail, "conditions");
    // Details without a conditions array mean a task with no conditions, not an error.
    return list != nullptr && list->is_array() ? *list : Json::array();
  });
  if (!conditions) return std::unexpected(conditions.error());
  for (const auto& c : *conditions) {
    auto condition = readCondition(c);
    if (!condition) return std::unexpected(condition.error());
    out.conditions.push_back(std::move(*condition));
  }
  // Display order: position, then id (how the platform lists ties).
  std::stable_sort(out.conditions.begin(), out.conditions.end(), [](const Condition& a, const Condition& b) {
    // For example, position/id pairs 2/7, 1/9, 2/3 come out as 1/9, 2/3, 2/7. A missing id counts
    // as 0 and so leads its ties.
    return a.listorder != b.listorder ? a.listorder < b.listorder : a.id.value_or(0) < b.id.value_or(0);
  });
  return out;
}

/// Splits the media source off learn-material and video content.
void readContent(Element& out) {
  // Needs `type` and `contentText` to be set already; readElement fills both before it calls this.
  const Json value = contentValue(out.contentText);
  if ((out.type == "learn_material" || out.type == "video") && value.is_object()) {
    if (const auto* source = json::find(value, kSourceMember); source != nullptr && source->is_object()) {
      out.source = *source;
      std::string text;
      if (json::read(*source, "file", text) && !text.empty()) out.file = text;
      if (std::string url; json::read(*source, "url", url) && !url.empty()) out.fileURL = url;
      if (std::string cover; json::read(*source, "cover", cover) && !cover.empty()) out.cover = cover;
      // With a file or URL found, `content` stays unset and the source stands for the element. A
      // source that has only a cover falls through, so `cover`, `source` and the whole `content`
      // are all set.
      if (!out.file.empty() || !out.fileURL.empty()) return;
    }
  }
  out.content = value;
}

Result<Element> readElement(const api::Client& client, const Json& listed) {
  // A copy, since the full record may replace the listed one below.
  Json e = listed;
  Element out;
  // Taken from the list entry before any replacement, because the detail request and the task list
  // both depend on it.
  out.id = recordID(e);
  if (!out.id) return fail("reading an element: it has no id");
  // A list entry without content is only a summary, so the full record is fetched and used for
  // every field that follows. This costs one request for each such element.
  if (json::find(e, "content") == nullptr) {
    auto detail = decode(client.ElementGet(*out.id), "an element");
    if (!detail) return std::unexpected(detail.error());
    e = std::move(*detail);
  }
  if (auto ok = readField(e, "type", out.type, "an element"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(e, "name", out.name, "an element"); !ok) return std::unexpected(ok.error());
  if (const auto* content = json::find(e, "content"); content != nullptr && !content->is_null()) {
    // Text content is kept exactly as sent; any other kind is written as compact JSON. The replace
    // handler swaps invalid UTF-8 for the replacement character, where the default would throw.
    out.contentText = content->is_string() ? content->get<std::string>()
                                           : content->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  readContent(out);
  if (const auto* points = json::find(e, "main_points"); points != nullptr && points->is_string()) {
    out.mainPointsText = points->get<std::string>();
    if (!out.mainPointsText.empty()) out.mainPoints = contentValue(out.mainPointsText);
  }
  if (const auto* selector = json::find(e, "selector"); selector != nullptr && selector->is_array()) {
    for (const auto& entry : *selector) {
      // Entries that are not objects are skipped, and labels that are not strings are dropped:
      // {"a": "x", "b": 1} keeps only a. An object left with no labels still adds an empty map, so
      // later entries keep their place among the objects.
      if (!entry.is_object()) continue;
      std::map<std::string, std::string> labels;
      for (const auto& [key, value] : entry.items()) {
        if (value.is_string()) labels[key] = value.get<std::string>();
      }
      out.selector.push_back(std::move(labels));
    }
    out.resources = selectorLabels(out.selector);
  }
  // Only training elements have tasks to fetch; other types cost no request here.
  if (out.type == "training") {
    auto tasks = decode(client.TaskList(*out.id), "the tasks");
    if (!tasks) return std::unexpected(tasks.error());
    // listItems takes text, so the decoded answer is written out again for it to unwrap.
    auto items = listItems(tasks->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!items) return std::unexpected(items.error());
    for (const auto& t : *items) {
      auto task = readTask(client, *out.id, t);
      if (!task) return std::unexpected(task.error());
      out.tasks.push_back(std::move(*task));
    }
    // Same order as for conditions: position, then id. Chapters, scenarios and elements are not
    // sorted and stay in the order the platform sent.
    std::stable_sort(out.tasks.begin(), out.tasks.end(), [](const Task& a, const Task& b) {
      return a.listorder != b.listorder ? a.listorder < b.listorder : a.id.value_or(0) < b.id.value_or(0);
    });
  }
  return out;
}

// Collects the pages of one scenario's elements. If the page limit is reached, what was gathered
// so far is returned without an error.
Result<std::vector<Json>> elementsOf(const api::Client& client, int64_t courseID, int64_t scenarioID) {
  std::vector<Json> all;
  for (int64_t page = 1; page <= kMaxPages; ++page) {
    auto answer = decode(client.ElementList(courseID, scenarioID, page, kPageSize), "the elements");
    if (!answer) return std::unexpected(answer.error());
    auto items = listItems(answer->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!items) return items;
    all.insert(all.end(), items->begin(), items->end());
    int64_t total = 0;
    // A total that is missing, unreadable or 0 is ignored, leaving the short page as the only sign
    // of the end.
    const bool hasTotal = answer->is_object() && json::read(*answer, "total", total) && total > 0;
    // With 200 elements and a total of 200, reading stops after page 2. Without a total, page 2 is
    // full, so page 3 is requested and its empty list ends the loop.
    if (static_cast<int64_t>(items->size()) < kPageSize || (hasTotal && static_cast<int64_t>(all.size()) >= total)) break;
  }
  return all;
}

Result<Resource> readResource(const Json& r) {
  Resource out;
  out.id = recordID(r);
  auto& q = out.request;
  // Pairs each JSON key with the request field it fills. The first entry spells out std::pair
  // because the type of the whole list is deduced from it.
  for (auto [key, field] : {std::pair{"identifier", &q.Identifier}, {"name", &q.Name}, {"description", &q.Description},
                            {"image_name", &q.ImageName}, {"image_tag", &q.ImageTag}, {"cmd", &q.Cmd},
                            {"use_type", &q.UseType}}) {
    // A failure in one of these text fields fails the resource, while the nested objects and lists
    // below are read leniently.
    if (auto ok = readField(r, key, *field, "a resource"); !ok) return std::unexpected(ok.error());
  }
  if (const auto* connections = json::find(r, "connections"); connections != nullptr && connections->is_array()) {
    for (const auto& c : *connections) {
      if (c.is_string()) q.Connections.push_back(c.get<std::string>());
    }
  }
  // Read results are dropped on purpose here and for config: a member that cannot be read does not
  // fail the resource.
  if (const auto* flavor = json::find(r, "flavor_info"); flavor != nullptr && flavor->is_object()) {
    (void)json::read(*flavor, "cpu", q.FlavorInfo.CPU);
    (void)json::read(*flavor, "memory", q.FlavorInfo.Memory);
    (void)json::read(*flavor, "gpu_core", q.FlavorInfo.GPUCore);
    (void)json::read(*flavor, "gpu_memory", q.FlavorInfo.GPUMemory);
  }
  if (const auto* config = json::find(r, "config"); config != nullptr && config->is_object()) {
    (void)json::read(*config, "hostname", q.Config.Hostname);
    (void)json::read(*config, "is_open_hostname", q.Config.OpenHostname);
    (void)json::read(*config, "is_allow_public_ip", q.Config.AllowPublicIP);
  }
  if (const auto* env = json::find(r, "env"); env != nullptr && env->is_array()) {
    for (const auto& e : *env) {
      api::ResourceEnv entry;
      // Both reads must succeed for the variable to be kept; otherwise this entry alone is
      // skipped.
      if (e.is_object() && json::read(e, "name", entry.Name) && json::read(e, "value", entry.Value)) {
        q.Env.push_back(std::move(entry));
      }
    }
  }
  // Comes last so that the defaults are worked out from everything the platform sent.
  q = q.withDefaults();
  return out;
}

}  // namespace

// Accepts the shapes a list answer can take: a bare array, an object holding the array under
// "list", or null. Null, and an object whose list is absent or null, give an empty result;
// {"list": [a, b], "total": 2} gives a and b.
Result<std::vector<Json>> listItems(std::string_view data) {
  auto value = json::parse(data);
  if (!value) return fail("reading a list: " + value.error().text);
  if (value->is_null()) return std::vector<Json>{};
  if (value->is_array()) return std::vector<Json>(value->begin(), value->end());
  if (value->is_object()) {
    const auto* list = json::find(*value, "list");
    if (list == nullptr || list->is_null()) return std::vector<Json>{};
    if (list->is_array()) return std::vector<Json>(list->begin(), list->end());
  }
  // Also reached by an object whose "list" is some other kind; the message then names the outer
  // value's kind, not the member's.
  return fail(fmt::format("reading a list: expected an array, got {}", json::kindName(*value)));
}

Result<Course> readPlatformCourse(const api::Client& client, int64_t courseID) {
  auto detail = decode(client.CourseGet(courseID), "the course");
  if (!detail) return std::unexpected(detail.error());
  Course course;
  // The id asked for, not one read from the answer.
  course.id = courseID;
  std::string text;
  int64_t period = 0;
  if (auto ok = readField(*detail, "name", course.name, "the course"); !ok) return std::unexpected(ok.error());
  if (auto ok = readField(*detail, "description", text, "the course"); !ok) return std::unexpected(ok.error());
  course.description = text;
  if (auto ok = readField(*detail, "period", period, "the course"); !ok) return std::unexpected(ok.error());
  course.period = period;
  // `text` is reused for several fields, so it is emptied before each further read; otherwise a
  // read that leaves it untouched would carry the description over into the poster.
  text.clear();
  if (auto ok = readField(*detail, "poster", text, "the course"); !ok) return std::unexpected(ok.error());
  course.poster = text;
  text.clear();
  if (auto ok = readField(*detail, "introduce", text, "the course"); !ok) return std::unexpected(ok.error());
  course.introduce = text;

  auto resources = client.ResourceList(courseID);
  if (!resources) return std::unexpected(resources.error());
  auto resourceItems = listItems(resources->view());
  if (!resourceItems) return std::unexpected(resourceItems.error());
  for (const auto& r : *resourceItems) {
    auto resource = readResource(r);
    if (!resource) return std::unexpected(resource.error());
    course.resources.push_back(std::move(*resource));
  }

  auto chapters = client.ChapterList(courseID);
  if (!chapters) return std::unexpected(chapters.error());
  auto chapterItems = listItems(chapters->view());
  if (!chapterItems) return std::unexpected(chapterItems.error());
  for (const auto& c : *chapterItems) {
    Chapter chapter;
    chapter.id = recordID(c);
    // The id is required because the scenarios may have to be fetched with it.
    if (!chapter.id) return fail("reading a chapter: it has no id");
    if (auto ok = readField(c, "name", chapter.name, "a chapter"); !ok) return std::unexpected(ok.error());
    auto scenarios = listOrFetch(c, "scenarios", [&]() -> Result<Json> {
      auto list = client.ScenarioList(*chapter.id);
      if (!list) return std::unexpected(list.error());
      auto items = listItems(list->view());
      if (!items) return std::unexpected(items.error());
      // Wrapped back into a JSON array so that fetched and inline scenarios go through the same
      // loop.
      return Json(*items);
    });
    if (!scenarios) return std::unexpected(scenarios.error());
    for (const auto& s : *scenarios) {
      Scenario scenario;
      scenario.id = recordID(s);
      if (!scenario.id) return fail("reading a scenario: it has no id");
      std::string description;
      int64_t duration = 0;
      if (auto ok = readField(s, "name", scenario.name, "a scenario"); !ok) return std::unexpected(ok.error());
      if (auto ok = readField(s, "description", description, "a scenario"); !ok) return std::unexpected(ok.error());
      if (auto ok = readField(s, "duration", duration, "a scenario"); !ok) return std::unexpected(ok.error());
      scenario.description = description;
      scenario.duration = duration;
      // Inline elements bypass the paging in elementsOf altogether.
      auto elements = listOrFetch(s, "elements", [&]() -> Result<Json> {
        auto all = elementsOf(client, courseID, *scenario.id);
        if (!all) return std::unexpected(all.error());
        return Json(*all);
      });
      if (!elements) return std::unexpected(elements.error());
      for (const auto& e : *elements) {
        auto element = readElement(client, e);
        if (!element) return std::unexpected(element.error());
        scenario.elements.push_back(std::move(*element));
      }
      chapter.scenarios.push_back(std::move(scenario));
    }
    course.chapters.push_back(std::move(chapter));
  }
  return course;
}

// Returns the id of each match, so the caller can tell no course, one course and several of the
// same name apart.
Result<std::vector<int64_t>> coursesNamed(const api::Client& client, const std::string& name) {
  std::vector<int64_t> ids;
  for (int64_t page = 1; page <= kMaxPages; ++page) {
    auto answer = client.CourseList(page, kPageSize, name, std::nullopt, std::nullopt, {});
    if (!answer) return std::unexpected(answer.error());
    auto items = listItems(answer->view());
    if (!items) return std::unexpected(items.error());
    for (const auto& c : *items) {
      std::string found;
      // The name sent with the request may match more loosely, so it is compared again here: for
      // "Intro", an answer with "Intro" and "Intro 2" yields only the first one's id.
      if (json::read(c, "name", found) && found == name) {
        if (auto id = recordID(c)) ids.push_back(*id);
      }
    }
    // Counts the items received, not the matches, since a full page without a match may still be
    // followed by one that has it.
    if (static_cast<int64_t>(items->size()) < kPageSize) break;
  }
  return ids;
}

}  // namespace vantorel::coursefile
