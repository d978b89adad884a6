/*
 * Converts between the JSON form of a course document and the Course structure, in both
 * directions. readCourse walks down from the course to its conditions, giving each record its path
 * and gathering naming and file problems into one shared list, which it reports together at the
 * end. courseDocument walks the same tree the other way and leaves out many empty or default
 * values. The small readers at the top turn a missing or wrongly typed member into a fallback. The
 * last functions convert element content to and from text and pull labels out of selectors.
 */
#include "coursefile/document.hpp"

#include <fmt/format.h>

#include <map>

#include "coursefile/schema.hpp"
#include "support/json.hpp"

namespace vantorel::coursefile {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An id that is null, text or a fraction counts as no id, which makes the record one that is
// matched by name in checkNames.
std::optional<int64_t> idOf(const json& record) {
  if (auto it = record.find("id"); it != record.end() && it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// Gives "" for a missing member, so the caller cannot tell it from an empty one; optionalText
// keeps the two apart.
std::string textOf(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member that is present but empty gives an engaged optional holding "", while a missing or null
// one gives nullopt.
std::optional<std::string> optionalText(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A number held as floating point, such as 3.0, is not an integer to the JSON library and gives 0.
int64_t intOf(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Like intOf, but an explicit 0 stays distinct from a missing member.
std::optional<int64_t> optionalInt(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Accepts integers as well, so 2 and 2.0 both give 2.0.
double numberOf(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Returns a reference into record, or to a static empty array, so callers can loop without a
// check. The record must outlive the reference, so do not pass a temporary.
const json& arrayOf(const json& record, const char* key) {
  static const json empty = json::array();
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : empty;
}

// Returns a copy, with null standing for a missing member, so a missing member and an explicit
// null look the same to the caller.
json memberOr(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() ? *it : json(nullptr);
}

/// Siblings that match by name must not share one.
template <class Record>
void checkNames(const std::vector<Record>& records, const std::string& listPath, std::vector<std::string>& problems) {
  // Maps each name to the first index that has it. Comparing with that first record is enough: if
  // it has no id, every later duplicate is reported, and if it has one, each later duplicate
  // without an id is.
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& name = records[i].name;
    auto [it, fresh] = seen.emplace(name, i);
    if (fresh) continue;
    // Two records that both have ids may share a name. With ids 5, 6 and none under one name, only
    // the third is reported, against the first.
    if (!records[i].id || !records[it->second].id) {
      problems.push_back(fmt::format("{}: the name \"{}\" is also {}; siblings without an id need distinct names",
                                     indexPath(listPath, i), name, indexPath(listPath, it->second)));
    }
  }
}

// Members that are missing become empty or zero first, and withDefaults then has the last word, so
// the request may differ from the document's text.
api::ResourceCreateRequest readResource(const json& r) {
  api::ResourceCreateRequest q;
  q.Identifier = textOf(r, "identifier");
  q.Name = textOf(r, "name");
  q.Description = textOf(r, "description");
  q.ImageName = textOf(r, "image_name");
  q.ImageTag = textOf(r, "image_tag");
  // Entries that are not strings are skipped without a problem being reported.
  for (const auto& c : arrayOf(r, "connections")) {
    if (c.is_string()) q.Connections.push_back(c.get<std::string>());
  }
  const json flavor = memberOr(r, "flavor_info");
  if (flavor.is_object()) {
    q.FlavorInfo.CPU = numberOf(flavor, "cpu");
    q.FlavorInfo.Memory = intOf(flavor, "memory");
    q.FlavorInfo.GPUCore = numberOf(flavor, "gpu_core");
    q.FlavorInfo.GPUMemory = intOf(flavor, "gpu_memory");
  }
  const json config = memberOr(r, "config");
  if (config.is_object()) {
    q.Config.Hostname = textOf(config, "hostname");
    q.Config.OpenHostname = intOf(config, "is_open_hostname");
    q.Config.AllowPublicIP = intOf(config, "is_allow_public_ip");
  }
  q.Cmd = textOf(r, "cmd");
  for (const auto& e : arrayOf(r, "env")) {
    if (e.is_object()) q.Env.push_back({textOf(e, "name"), textOf(e, "value")});
  }
  q.UseType = textOf(r, "use_type");
  return q.withDefaults();
}

Condition readCondition(const json& c, const std::string& path) {
  Condition out;
  out.id = idOf(c);
  out.name = textOf(c, "name");
  out.type = intOf(c, "type");
  out.layer = intOf(c, "layer");
  out.score = numberOf(c, "score");
  out.description = textOf(c, "description");
  // Null covers both a missing member and an explicit null, and conditionDocument writes neither
  // back.
  out.script = memberOr(c, "script");
  out.content = memberOr(c, "content");
  out.path = path;
  return out;
}

// Takes the shared problem list so that duplicate condition names are reported along with all
// other problems, not one at a time.
Task readTask(const json& t, const std::string& path, std::vector<std::string>& problems) {
  Task out;
  out.id = idOf(t);
  out.name = textOf(t, "name");
  out.layer = intOf(t, "layer");
  out.description = textOf(t, "description");
  out.analysis = textOf(t, "analysis");
  out.path = path;
  const json& conditions = arrayOf(t, "conditions");
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    out.conditions.push_back(readCondition(conditions[i], indexPath(memberPath(path, "conditions"), i)));
  }
  checkNames(out.conditions, memberPath(path, "conditions"), problems);
  return out;
}

// Besides copying members, checks which sources of content may be combined. The rules depend on
// the type: learn_material takes a file, a file_url or content, but only one of them; a video
// takes file and cover together, or content. Other types are not checked here.
Element readElement(const json& e, const std::string& path, std::vector<std::string>& problems) {
  Element out;
  out.id = idOf(e);
  out.type = textOf(e, "type");
  out.name = textOf(e, "name");
  // An explicit null is stored as a null value, while a missing member leaves the optional empty;
  // main_points is treated the same way.
  if (auto it = e.find("content"); it != e.end()) out.content = *it;
  out.file = textOf(e, "file");
  out.fileURL = textOf(e, "file_url");
  out.cover = textOf(e, "cover");
  if (auto it = e.find("main_points"); it != e.end()) out.mainPoints = *it;
  // Unlike the readers above, get throws on a value that is not a string, so the labels must be
  // strings by this point.
  for (const auto& label : arrayOf(e, "resources")) out.resources.push_back(label.get<std::string>());
  out.path = path;
  // An empty string still counts as content here; only a missing or null member does not.
  const bool hasContent = out.content && !out.content->is_null();
  if (out.type == "learn_material") {
    if (!out.file.empty() && !out.fileURL.empty()) {
      problems.push_back(memberPath(path, "file") + ": give file or file_url, not both");
    }
    if ((!out.file.empty() || !out.fileURL.empty()) && hasContent) {
      problems.push_back(memberPath(path, "content") + ": the content is made from the file; leave it out");
    }
  }
  if (out.type == "video") {
    // True when exactly one of the two is given. The problem is placed on the missing one: a file
    // without a cover is reported at cover.
    if (out.file.empty() != out.cover.empty()) {
      problems.push_back(memberPath(path, out.file.empty() ? "file" : "cover") + ": a video needs both file and cover");
    }
    if (!out.file.empty() && hasContent) {
      problems.push_back(memberPath(path, "content") + ": the content is made from the files; leave it out");
    }
  }
  const json& tasks = arrayOf(e, "tasks");
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    out.tasks.push_back(readTask(tasks[i], indexPath(memberPath(path, "tasks"), i), problems));
  }
  checkNames(out.tasks, memberPath(path, "tasks"), problems);
  return out;
}

// ---- writing -------------------------------------------------------------------

void putID(ojson& out, const std::optional<int64_t>& id) {
  if (id) out["id"] = *id;
}

// A document leaves out an empty list, as it leaves out every other empty value.
template <class Item, class ToDocument>
void putList(ojson& out, const char* key, const std::vector<Item>& items, ToDocument toDocument) {
  if (items.empty()) return;
  ojson list = ojson::array();
  for (const auto& item : items) list.push_back(toDocument(item));
  out[key] = std::move(list);
}

// Goes through text because the two JSON types store objects differently. Keys come out sorted, as
// the plain type holds them, and invalid UTF-8 is replaced where dump would otherwise throw.
ojson toOrdered(const json& value) { return ojson::parse(value.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The counterpart of readResource. Zero GPU values and empty settings are left out, since
// readResource turns missing members into the same zeros and empty strings.
ojson resourceDocument(const Resource& r) {
  const auto& q = r.request;
  ojson out;
  putID(out, r.id);
  out["identifier"] = q.Identifier;
  out["name"] = q.Name;
  // When this is left out, readResource passes an empty description to withDefaults.
  if (q.Description != q.Name) out["description"] = q.Description;
  out["image_name"] = q.ImageName;
  out["image_tag"] = q.ImageTag;
  // Written even when empty, unlike the lists that go through putList.
  out["connections"] = q.Connections;
  ojson flavor;
  flavor["cpu"] = q.FlavorInfo.CPU;
  flavor["memory"] = q.FlavorInfo.Memory;
  if (q.FlavorInfo.GPUCore != 0) flavor["gpu_core"] = q.FlavorInfo.GPUCore;
  if (q.FlavorInfo.GPUMemory != 0) flavor["gpu_memory"] = q.FlavorInfo.GPUMemory;
  out["flavor_info"] = flavor;
  // Built apart and attached only if something was set, so that a config of nothing but zero
  // values leaves no empty object behind.
  ojson config = ojson::object();
  if (!q.Config.Hostname.empty()) config["hostname"] = q.Config.Hostname;
  if (q.Config.OpenHostname != 0) config["is_open_hostname"] = q.Config.OpenHostname;
  if (q.Config.AllowPublicIP != 0) config["is_allow_public_ip"] = q.Config.AllowPublicIP;
  if (!config.empty()) out["config"] = config;
  if (!q.Cmd.empty()) out["cmd"] = q.Cmd;
  putList(out, "env", q.Env, [](const auto& e) {
    ojson entry;
    entry["name"] = e.Name;
    entry["value"] = e.Value;
    return entry;
  });
  // Reading a document without use_type hands an empty value to withDefaults.
  if (q.UseType != "nothing") out["use_type"] = q.UseType;
  return out;
}

ojson conditionDocument(const Condition& c) {
  ojson out;
  putID(out, c.id);
  out["name"] = c.name;
  out["type"] = c.type;
  if (c.layer != 0) out["layer"] = c.layer;
  // Whole scores are written without a fraction: 10.0 equals its integer cast and becomes 10,
  // while 2.5 is cut to 2, differs, and stays 2.5.
  if (c.score == static_cast<double>(static_cast<int64_t>(c.score))) {
    out["score"] = static_cast<int64_t>(c.score);
  } else {
    out["score"] = c.score;
  }
  if (!c.description.empty()) out["description"] = c.description;
  if (!c.script.is_null()) out["script"] = toOrdered(c.script);
  if (!c.content.is_null()) out["content"] = toOrdered(c.content);
  return out;
}

// A layer of 0 and empty texts are left out; readTask gives the same values back for missing
// members.
ojson taskDocument(const Task& t) {
  ojson out;
  putID(out, t.id);
  out["name"] = t.name;
  if (t.layer != 0) out["layer"] = t.layer;
  if (!t.description.empty()) out["description"] = t.description;
  if (!t.analysis.empty()) out["analysis"] = t.analysis;
  putList(out, "conditions", t.conditions, conditionDocument);
  return out;
}

// Members appear in the order they are assigned, because the ordered JSON type keeps insertion
// order; moving a line changes the exported file.
ojson elementDocument(const Element& e) {
  ojson out;
  putID(out, e.id);
  out["type"] = e.type;
  out["name"] = e.name;
  if (!e.file.empty()) out["file"] = e.file;
  if (!e.fileURL.empty()) out["file_url"] = e.fileURL;
  if (!e.cover.empty()) out["cover"] = e.cover;
  // A missing, null or empty-string content is left out, but an empty object or array is still
  // written.
  if (e.content && !e.content->is_null() && !(e.content->is_string() && e.content->get_ref<const std::string&>().empty())) {
    out["content"] = toOrdered(*e.content);
  }
  if (e.mainPoints && !e.mainPoints->is_null()) out["main_points"] = toOrdered(*e.mainPoints);
  if (!e.resources.empty()) out["resources"] = e.resources;
  putList(out, "tasks", e.tasks, taskDocument);
  return out;
}

// An empty description or a zero duration is left out, so readCourse later gives nullopt for it
// and not "" or 0.
ojson scenarioDocument(const Scenario& s) {
  ojson out;
  putID(out, s.id);
  out["name"] = s.name;
  if (s.description && !s.description->empty()) out["description"] = *s.description;
  if (s.duration && *s.duration != 0) out["duration"] = *s.duration;
  putList(out, "elements", s.elements, elementDocument);
  return out;
}

}  // namespace

// Needs an object under "course" and fails only after the whole tree is read, so that one message
// lists every problem found. Names are compared among siblings only: two chapters may each have a
// scenario called Intro.
Result<Course> readCourse(const json& document) {
  // Throws if the member is missing, so such a document has to be stopped before this call.
  const json& c = document.at("course");
  std::vector<std::string> problems;
  Course course;
  course.id = idOf(c);
  course.name = textOf(c, "name");
  course.description = optionalText(c, "description");
  course.period = optionalInt(c, "period");
  course.poster = optionalText(c, "poster");
  course.introduce = optionalText(c, "introduce");
  const json& resources = arrayOf(c, "resources");
  for (std::size_t i = 0; i < resources.size(); ++i) {
    course.resources.push_back({idOf(resources[i]), readResource(resources[i]), indexPath("resources", i)});
  }
  // checkNames reads id and name directly from a record, but a resource keeps its name inside
  // request. These pairs keep the order of the resources, so the indexes in the reported paths
  // stay right.
  struct Named {
    std::optional<int64_t> id;
    std::string name;
  };
  std::vector<Named> resourceNames;
  for (const auto& r : course.resources) resourceNames.push_back({r.id, r.request.Name});
  checkNames(resourceNames, "resources", problems);

  const json& chapters = arrayOf(c, "chapters");
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    Chapter chapter;
    chapter.id = idOf(chapters[i]);
    chapter.name = textOf(chapters[i], "name");
    chapter.path = indexPath("chapters", i);
    const json& scenarios = arrayOf(chapters[i], "scenarios");
    for (std::size_t j = 0; j < scenarios.size(); ++j) {
      Scenario scenario;
      const json& s = scenarios[j];
      scenario.id = idOf(s);
      scenario.name = textOf(s, "name");
      scenario.description = optionalText(s, "description");
      scenario.duration = optionalInt(s, "duration");
      scenario.path = indexPath(memberPath(chapter.path, "scenarios"), j);
      const json& elements = arrayOf(s, "elements");
      for (std::size_t k = 0; k < elements.size(); ++k) {
        scenario.elements.push_back(
            readElement(elements[k], indexPath(memberPath(scenario.path, "elements"), k), problems));
      }
      // Must run before scenario is moved into the chapter, which would leave its elements and
      // path unusable; the chapter check below has the same order.
      checkNames(scenario.elements, memberPath(scenario.path, "elements"), problems);
      chapter.scenarios.push_back(std::move(scenario));
    }
    checkNames(chapter.scenarios, memberPath(chapter.path, "scenarios"), problems);
    course.chapters.push_back(std::move(chapter));
  }
  checkNames(course.chapters, "chapters", problems);
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
    return fail("invalid course document: " + text);
  }
  return course;
}

// Wraps the result in the "course" member that readCourse looks for. Empty or zero optional fields
// are left out, so they read back as nullopt.
ojson courseDocument(const Course& course) {
  ojson c;
  putID(c, course.id);
  c["name"] = course.name;
  if (course.description && !course.description->empty()) c["description"] = *course.description;
  if (course.period && *course.period != 0) c["period"] = *course.period;
  if (course.poster && !course.poster->empty()) c["poster"] = *course.poster;
  if (course.introduce && !course.introduce->empty()) c["introduce"] = *course.introduce;
  putList(c, "resources", course.resources, resourceDocument);
  putList(c, "chapters", course.chapters, [](const auto& chapter) {
    ojson ch;
    putID(ch, chapter.id);
    ch["name"] = chapter.name;
    putList(ch, "scenarios", chapter.scenarios, scenarioDocument);
    return ch;
  });
  ojson doc;
  doc["course"] = c;
  return doc;
}

// Text is returned as it is, without quotes; any other value becomes its JSON text. The call below
// is qualified in full because json alone names the library type in this file.
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  return vantorel::json::marshal(content);
}

// The reverse of contentText: text that parses as an object, array or number becomes that value,
// and text that does not parse stays a string.
json contentValue(const std::string& text) {
  if (text.empty()) return json(text);
  auto parsed = vantorel::json::parse(text);
  // Text that is itself a quoted JSON string is kept with its quotes. Were "hi" in quotes
  // unwrapped to hi, contentText would return different text from what came in.
  if (!parsed || parsed->is_string()) return json(text);
  return *parsed;
}

// Flattens the selector into its values, in order. The keys are dropped, and a value that occurs
// twice is listed twice.
std::vector<std::string> selectorLabels(const api::ResourceSelector& selector) {
  std::vector<std::string> labels;
  for (const auto& entry : selector) {
    for (const auto& [key, value] : entry) labels.push_back(value);
  }
  return labels;
}

}  // namespace vantorel::coursefile
