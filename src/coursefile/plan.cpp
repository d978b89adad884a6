/*
 * Compares the wanted course with the one on the platform and turns the differences into a list of
 * operations, each with a JSON description and a closure that carries it out. Planner walks from
 * the course down to the conditions, matching siblings at each level and adding a parent's
 * operation before those of its children; deletes and reorders are collected apart and appended at
 * the end. Closures find ids by document path in ApplyContext, because a new record's id exists
 * only once its create has run, so operations have to run in list order. They also point into the
 * wanted course, which the plan keeps alive.
 */
#include "coursefile/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/element.hpp"
#include "coursefile/media.hpp"
#include "coursefile/platform.hpp"
#include "coursefile/schema.hpp"
#include "service/resource.hpp"
#include "support/json.hpp"

namespace vantorel::coursefile {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// A resource keeps its name inside the request. For a Resource this overload wins over the
// template below, which lets match and names treat all record types alike.
const std::string& nameOf(const Resource& r) { return r.request.Name; }
template <class R>
const std::string& nameOf(const R& r) {
  return r.name;
}

// Invalid UTF-8 (from the platform or the document) is shown replaced, never thrown.
OJson ordered(const Json& value) { return OJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// The ordered JSON type keeps "old" ahead of "new" in the printed plan.
OJson change(const OJson& from, const OJson& to) {
  OJson c;
  c["old"] = from;
  c["new"] = to;
  return c;
}

/// The id in a create answer: `id`, else `element.id`.
Result<int64_t> createdID(const Result<api::RawJson>& answer, std::string_view what) {
  if (!answer) return std::unexpected(answer.error());
  auto value = json::parse(answer->view());
  int64_t id = 0;
  // A failed parse or a missing member is not an error yet: id stays 0 and the element form is
  // tried next. Only when both leave 0 does the create count as failed.
  if (value && value->is_object()) (void)json::read(*value, "id", id);
  if (id == 0) id = api::extractElementID(answer->view());
  if (id == 0) return fail(fmt::format("the platform's answer to creating {} has no id", what));
  return id;
}

// For calls on a record whose id is already known: only success or failure is taken from the
// answer, and the id is passed through as the operation's result.
Result<int64_t> touched(const Result<api::RawJson>& answer, int64_t id) {
  if (!answer) return std::unexpected(answer.error());
  return id;
}

/// Matches each desired record to a platform sibling: by id when it has
/// one, else by name among the siblings not matched yet.
template <class D, class P>
Result<std::vector<const P*>> match(const std::vector<D>& desired, const std::vector<P>& platform,
                                    const std::string& listPath, std::string_view kind, bool ignoreIDs,
                                    std::vector<bool>& used) {
  // Parallel to desired, with null meaning that the record has to be created. The pointers go into
  // the caller's platform list, which must therefore not be copied or resized while they are in
  // use.
  std::vector<const P*> out(desired.size(), nullptr);
  used.assign(platform.size(), false);
  // Ids are settled for the whole list before any name is tried, so a name cannot take a record
  // that a later entry claims by id. With ids 5 and 7 both named "A" on the platform and the
  // document listing "A" and then "A" with id 7, this pass takes 7 and leaves 5 as the single hit
  // for the first entry.
  for (std::size_t i = 0; i < desired.size(); ++i) {
    if (ignoreIDs || !desired[i].id) continue;
    bool found = false;
    for (std::size_t j = 0; j < platform.size(); ++j) {
      // The used check makes a second entry with the same id fail as not found instead of sharing
      // one platform record.
      if (platform[j].id == desired[i].id && !used[j]) {
        out[i] = &platform[j];
        used[j] = true;
        found = true;
        break;
      }
    }
    // An unknown id is an error and not a create, so a mistyped id cannot quietly add a second
    // record.
    if (!found) {
      return fail(fmt::format("{}: there is no {} with id {} here on the platform (leave the id out to create it)",
                              indexPath(listPath, i), kind, *desired[i].id));
    }
  }
  for (std::size_t i = 0; i < desired.size(); ++i) {
    if (!ignoreIDs && desired[i].id) continue;
    std::vector<std::size_t> hits;
    // Records already taken by id or by an earlier name do not count as hits, so only the
    // remaining ones can make a name ambiguous.
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (!used[j] && nameOf(platform[j]) == nameOf(desired[i])) hits.push_back(j);
    }
    if (hits.size() > 1) {
      return fail(fmt::format("{}: {} {}s named \"{}\" are on the platform; give the id of the one meant",
                              indexPath(listPath, i), hits.size(), kind, nameOf(desired[i])));
    }
    if (hits.size() == 1) {
      out[i] = &platform[hits.front()];
      used[hits.front()] = true;
    }
  }
  return out;
}

std::vector<std::string> names(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(nameOf(r));
  return out;
}

// Builds one plan and is then spent: build moves the result out. The Planner is gone by the time
// operations run, so closures must not use its members; they copy what they need or point into the
// wanted course.
class Planner {
 public:
  Planner(std::shared_ptr<const Course> desired, const PlanOptions& options) : desired_(std::move(desired)), options_(options) {}

  Result<Plan> build(const std::optional<Course>& platform) {
    const Course& want = *desired_;
    // Null for a course that does not exist yet. Each level below then compares against an empty
    // list, so everything in the document becomes a create.
    const Course* have = platform ? &*platform : nullptr;
    plan_.desired = desired_;
    if (have) {
      plan_.courseID = have->id;
      // Ids of matched records are kept by document path. Closures look them up through
      // ApplyContext, which needs these entries before the operations start.
      plan_.knownIDs["course"] = *have->id;
      updateCourse(want, *have);
    } else {
      createCourse(want);
    }
    // Resources come before the chapters, so a resource exists by the time a training element's
    // selector is set from its label.
    if (auto ok = resources(want, have); !ok) return std::unexpected(ok.error());
    if (auto ok = chapters(want, have); !ok) return std::unexpected(ok.error());
    // Deletes wait until all creates and updates are listed, and reorders come last. By then new
    // children have ids and pruned siblings are gone, which matches the id lists the reorders
    // send.
    for (auto& op : deletes_) plan_.operations.push_back(std::move(op));
    for (auto& op : reorders_) plan_.operations.push_back(std::move(op));
    return std::move(plan_);
  }

 private:
  // ---- bookkeeping ----------------------------------------------------------

  void add(Operation op) { plan_.operations.push_back(std::move(op)); }

  void known(const std::string& path, const std::optional<int64_t>& id) {
    if (id) plan_.knownIDs[path] = *id;
  }

  void unmentioned(std::string kind, int64_t id, std::string name, std::string parent,
                   std::function<Result<int64_t>(ApplyContext&)> remove) {
    // The strings are copied here because the delete operation below moves them away. The record
    // is listed with or without prune; prune only adds the delete.
    plan_.unmentioned.push_back({kind, id, name, parent});
    if (!options_.prune) return;
    Operation op{.op = "delete", .kind = std::move(kind), .path = {}, .parent = std::move(parent),
                 .name = std::move(name), .id = id};
    op.run = std::move(remove);
    deletes_.push_back(std::move(op));
  }

  // ---- course ---------------------------------------------------------------------

  void createCourse(const Course& c) {
    Operation op{.op = "create", .kind = "course", .path = "course", .parent = {}, .name = c.name};
    // The reference points into the wanted course, not the Planner, and stays valid because the
    // plan shares ownership of that course through its desired member.
    op.run = [&c](ApplyContext& ctx) -> Result<int64_t> {
      auto id = createdID(ctx.client.CourseCreate(c.name, 1, c.description.value_or(""), c.period), "the course");
      if (!id) return id;
      // Stored before the poster and introduction calls, so the new course is known in ctx even if
      // one of them fails.
      ctx.ids["course"] = *id;
      // Poster and introduction are not part of the create call and follow as separate edits,
      // skipped when absent or empty.
      if (c.poster && !c.poster->empty()) {
        if (auto r = ctx.client.CourseUpdate(*id, "", "", *c.poster, std::nullopt); !r) return std::unexpected(r.error());
      }
      if (c.introduce && !c.introduce->empty()) {
        if (auto r = ctx.client.CourseIntroduceEdit(*id, *c.introduce); !r) return std::unexpected(r.error());
      }
      return id;
    };
    add(std::move(op));
  }

  void updateCourse(const Course& want, const Course& have) {
    OJson changes = OJson::object();
    // These stay empty unless the value changed, and go to the edit call as they are, so only
    // changed members carry a value.
    std::string name, description, poster;
    std::optional<int64_t> period;
    if (want.name != have.name) {
      changes["name"] = change(have.name, want.name);
      name = want.name;
    }
    // The edit sends texts only when non-empty: an empty one cannot clear.
    if (want.description && !want.description->empty() && want.description != have.description) {
      changes["description"] = change(have.description.value_or(""), *want.description);
      description = *want.description;
    }
    // An absent period leaves the platform's value alone; one that the platform lacks is shown as
    // 0 on the old side.
    if (want.period && want.period != have.period) {
      changes["period"] = change(have.period.value_or(0), *want.period);
      period = want.period;
    }
    if (want.poster && !want.poster->empty() && want.poster != have.poster) {
      changes["poster"] = change(have.poster.value_or(""), *want.poster);
      poster = *want.poster;
    }
    // Unlike the texts above, an empty introduction counts as a change, since it goes through its
    // own call and not through the edit.
    const bool introduce = want.introduce && want.introduce != have.introduce;
    if (introduce) changes["introduce"] = change(have.introduce.value_or(""), *want.introduce);
    if (changes.empty()) return;
    // Keeps the edit call out when the introduction is the only thing that changed.
    const bool edit = !name.empty() || !description.empty() || !poster.empty() || period;
    Operation op{.op = "update", .kind = "course", .path = "course", .parent = {}, .name = want.name, .id = *have.id};
    op.detail["changes"] = changes;
    // Copied out because the platform course is only borrowed. In makePlan it is a local that no
    // longer exists when the operation runs, so closures may hold values from it but no pointers
    // or references.
    const int64_t id = *have.id;
    const Course* w = &want;
    // Capturing by value copies the texts and the period. The introduction is read through w
    // instead, which points into the wanted course.
    op.run = [=](ApplyContext& ctx) -> Result<int64_t> {
      if (edit) {
        if (auto r = ctx.client.CourseUpdate(id, name, description, poster, period); !r) return std::unexpected(r.error());
      }
      if (introduce) {
        if (auto r = ctx.client.CourseIntroduceEdit(id, *w->introduce); !r) return std::unexpected(r.error());
      }
      return id;
    };
    add(std::move(op));
  }

  // ---- resources -------------------------------------------------------------------

  Status resources(const Course& want, const Course* have) {
    static const std::vector<Resource> none;
    // Both choices are const lists, so this binds to the list itself without a copy. That keeps
    // the pointers from match valid, as well as the index j used against used.
    const auto& platform = have ? have->resources : none;
    std::vector<bool> used;
    auto matched = match(want.resources, platform, "resources", "resource", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    for (std::size_t i = 0; i < want.resources.size(); ++i) {
      const Resource& r = want.resources[i];
      const Resource* p = (*matched)[i];
      if (!p) {
        Operation op{.op = "create", .kind = "resource", .path = r.path, .parent = "course", .name = nameOf(r)};
        op.run = [&r](ApplyContext& ctx) -> Result<int64_t> {
          // The course id is looked up when the operation runs, since a new course has none while
          // the plan is made.
          const int64_t course = ctx.id("course");
          service::ResourceService service(ctx.client);
          auto id = createdID(service.CreateCourseResource(course, r.request), "a resource");
          if (!id) return id;
          // Element selectors find resources by this label, which the
          // platform sets on update only.
          if (auto l = ctx.client.ResourceLabelsEdit(course, *id, {{"环境名称", r.request.Name}}); !l) {
            return std::unexpected(l.error());
          }
          ctx.ids[r.path] = *id;
          return id;
        };
        add(std::move(op));
        continue;
      }
      known(r.path, p->id);
      // Both sides go through the same toJson, so members are compared in the form the request
      // takes. The loop follows the wanted side's members, and a member found only on the platform
      // is not reported.
      const OJson from = p->request.toJson();
      const OJson to = r.request.toJson();
      OJson changes = OJson::object();
      for (const auto& [key, value] : to.items()) {
        if (from[key] != value) changes[key] = change(from[key], value);
      }
      if (changes.empty()) continue;
      Operation op{.op = "update", .kind = "resource", .path = r.path, .parent = "course", .name = nameOf(r), .id = *p->id};
      op.detail["changes"] = changes;
      const int64_t id = *p->id;
      op.run = [&r, id](ApplyContext& ctx) -> Result<int64_t> {
        service::ResourceService service(ctx.client);
        // The update sends the whole request, not just the members listed under changes.
        return touched(service.UpdateCourseResource(ctx.id("course"), id, r.request), id);
      };
      add(std::move(op));
    }
    // Whatever no document entry matched is unmentioned: reported, and deleted only with prune.
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("resource", id, nameOf(platform[j]), "course", [id](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.ResourceDelete(ctx.id("course"), id), id);
      });
    }
    return {};
  }

  // ---- order ---------------------------------------------------------------------

  /// A reorder when the children would not stand in the document's order:
  /// matched ones keep their platform order and new ones are appended;
  /// unmentioned ones that stay go after the document's.
  template <class D, class P>
  void reorder(std::string kind, const std::string& parentPath, const std::vector<D>& want,
               const std::vector<const P*>& matched, const std::vector<P>& platform, const std::vector<bool>& used,
               std::function<Result<api::RawJson>(ApplyContext&, int64_t parent, const std::vector<int64_t>&)> send) {
    // Names are collected only for display. The comparison below uses ids, because siblings may
    // share a name.
    std::vector<std::string> current;
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j] || !options_.prune) current.push_back(nameOf(platform[j]));
    }
    // Positions of matched records in the platform list, by name of index.
    std::vector<std::string> expected;
    // The order that would result without a reorder: platform records in their present order, less
    // those to be pruned, then new ones as they are created.
    std::vector<std::string> actual;
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j] || !options_.prune) actual.push_back(std::to_string(*platform[j].id));
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The prefix keeps a new record's index from being mistaken for a platform id.
      if (!matched[i]) actual.push_back("new:" + std::to_string(i));
    }
    // The order the document asks for. With ids 5 and 7 on the platform, a document listing 7, a
    // new one and 5 gives "7, new:1, 5" against the actual "5, 7, new:1", so a reorder is planned.
    // Listing 5, 7 and a new one gives the same sequence on both sides and plans nothing.
    for (std::size_t i = 0; i < want.size(); ++i) {
      expected.push_back(matched[i] ? std::to_string(*matched[i]->id) : "new:" + std::to_string(i));
    }
    // Unmentioned records have no document path, so their ids are kept directly. They still belong
    // in the list sent, which covers all children that remain.
    std::vector<int64_t> stay;
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (!used[j] && !options_.prune) {
        expected.push_back(std::to_string(*platform[j].id));
        stay.push_back(*platform[j].id);
      }
    }
    // An unmentioned record can cause a reorder by itself. If 5 is unmentioned and stands before
    // 7, the sequences are "5, 7" and "7, 5"; with prune both are just "7" and nothing is planned.
    if (expected == actual) return;
    std::vector<std::string> wanted = names(want);
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (!used[j] && !options_.prune) wanted.push_back(nameOf(platform[j]));
    }
    Operation op{.op = "reorder", .kind = kind, .path = parentPath, .parent = parentPath};
    op.detail["order"] = change(current, wanted);
    std::vector<std::string> paths;
    for (const auto& w : want) paths.push_back(w.path);
    // Paths are captured instead of ids, because some of the children may only get their id from a
    // create earlier in the same run.
    op.run = [paths, stay, parentPath, send](ApplyContext& ctx) -> Result<int64_t> {
      std::vector<int64_t> ids;
      for (const auto& p : paths) ids.push_back(ctx.id(p));
      ids.insert(ids.end(), stay.begin(), stay.end());
      const int64_t parent = ctx.id(parentPath);
      return touched(send(ctx, parent, ids), parent);
    };
    reorders_.push_back(std::move(op));
  }

  // ---- chapters and scenarios ----------------------------------------------------

  Status chapters(const Course& want, const Course* have) {
    static const std::vector<Chapter> none;
    const auto& platform = have ? have->chapters : none;
    std::vector<bool> used;
    auto matched = match(want.chapters, platform, "chapters", "chapter", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    for (std::size_t i = 0; i < want.chapters.size(); ++i) {
      const Chapter& c = want.chapters[i];
      const Chapter* p = (*matched)[i];
      if (!p) {
        Operation op{.op = "create", .kind = "chapter", .path = c.path, .parent = "course", .name = c.name};
        op.run = [&c](ApplyContext& ctx) -> Result<int64_t> {
          auto id = createdID(ctx.client.ChapterCreate(c.name, ctx.id("course"), std::nullopt), "a chapter");
          // Recorded only on success. The chapter's scenarios find their parent's id under this
          // path.
          if (id) ctx.ids[c.path] = *id;
          return id;
        };
        add(std::move(op));
      } else {
        known(c.path, p->id);
        // The name is the only member of a chapter that is compared; its scenarios get operations
        // of their own.
        if (c.name != p->name) {
          Operation op{.op = "update", .kind = "chapter", .path = c.path, .parent = "course", .name = c.name, .id = *p->id};
          op.detail["changes"]["name"] = change(p->name, c.name);
          const int64_t id = *p->id;
          op.run = [&c, id](ApplyContext& ctx) -> Result<int64_t> {
            return touched(ctx.client.ChapterUpdate(id, c.name, ctx.id("course")), id);
          };
          add(std::move(op));
        }
      }
      // Called after the chapter's own operation is added, so that a new chapter is created before
      // anything inside it. A null p makes all of its scenarios new as well.
      if (auto ok = scenarios(c, p); !ok) return ok;
    }
    // Only the chapter itself is reported. Its scenarios are not visited, since the walk goes down
    // through the document's chapters only.
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("chapter", id, platform[j].name, "course", [id](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.ChapterDelete(id), id);
      });
    }
    reorder<Chapter, Chapter>("chapter", "course", want.chapters, *matched, platform, used,
                              [](ApplyContext& ctx, int64_t parent, const std::vector<int64_t>& ids) {
                                return ctx.client.ChapterReorder(parent, ids);
                              });
    return {};
  }

  Status scenarios(const Chapter& want, const Chapter* have) {
    static const std::vector<Scenario> none;
    const auto& platform = have ? have->scenarios : none;
    // Used for messages, so that an error names the exact list in the document.
    const std::string list = memberPath(want.path, "scenarios");
    std::vector<bool> used;
    auto matched = match(want.scenarios, platform, list, "scenario", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    for (std::size_t i = 0; i < want.scenarios.size(); ++i) {
      const Scenario& s = want.scenarios[i];
      const Scenario* p = (*matched)[i];
      const std::string parent = want.path;
      if (!p) {
        Operation op{.op = "create", .kind = "scenario", .path = s.path, .parent = parent, .name = s.name};
        op.run = [&s, parent](ApplyContext& ctx) -> Result<int64_t> {
          // The parent chapter is either already known or was created earlier in the run; in both
          // cases its id is found by path.
          auto id = createdID(ctx.client.ScenarioCreate(s.name, ctx.id(parent), s.description.value_or(""), s.duration,
                                                        std::nullopt),
                              "a scenario");
          if (id) ctx.ids[s.path] = *id;
          return id;
        };
        add(std::move(op));
      } else {
        known(s.path, p->id);
        OJson changes = OJson::object();
        // Only changed members are filled in. Unchanged texts go to the update as "", and an
        // unchanged duration as an unset value.
        std::string name, description;
        std::optional<int64_t> duration;
        if (s.name != p->name) {
          changes["name"] = change(p->name, s.name);
          name = s.name;
        }
        // An absent or empty description is not a change, so a document cannot clear the
        // platform's text this way.
        if (s.description && !s.description->empty() && s.description != p->description) {
          changes["description"] = change(p->description.value_or(""), *s.description);
          description = *s.description;
        }
        if (s.duration && s.duration != p->duration) {
          changes["duration"] = change(p->duration.value_or(0), *s.duration);
          duration = s.duration;
        }
        if (!changes.empty()) {
          Operation op{.op = "update", .kind = "scenario", .path = s.path, .parent = parent, .name = s.name, .id = *p->id};
          op.detail["changes"] = changes;
          const int64_t id = *p->id;
          op.run = [=](ApplyContext& ctx) -> Result<int64_t> {
            return touched(ctx.client.ScenarioUpdate(id, name, description, duration), id);
          };
          add(std::move(op));
        }
      }
      // Elements follow their scenario's operation for the same reason that scenarios follow their
      // chapter's.
      if (auto ok = elements(s, p); !ok) return ok;
    }
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("scenario", id, platform[j].name, want.path, [id](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.ScenarioDelete(id), id);
      });
    }
    reorder<Scenario, Scenario>("scenario", want.path, want.scenarios, *matched, platform, used,
                                [](ApplyContext& ctx, int64_t parent, const std::vector<int64_t>& ids) {
                                  return ctx.client.ScenarioReorder(parent, ids);
                                });
    return {};
  }

  // ---- elements --------------------------------------------------------------------

  Status elements(const Scenario& want, const Scenario* have) {
    static const std::vector<Element> none;
    const auto& platform = have ? have->elements : none;
    const std::string list = memberPath(want.path, "elements");
    std::vector<bool> used;
    auto matched = match(want.elements, platform, list, "element", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    // The platform appends elements and cannot reorder them.
    std::ptrdiff_t last = -1;
    bool created = false;
    // Checks the order of the whole list before any element operation is added, since a wrong
    // order cannot be repaired by a later step.
    for (std::size_t i = 0; i < want.elements.size(); ++i) {
      const Element* p = (*matched)[i];
      if (!p) {
        created = true;
        continue;
      }
      // The position in the platform list, taken by pointer arithmetic; this holds only because
      // match returns pointers into that same list.
      const std::ptrdiff_t at = p - platform.data();
      // With A, B, C on the platform, a document listing A, C passes with positions 0 and 2. C, A
      // fails because 0 follows 2, and A, new, B fails because the new element could only be
      // appended after B.
      if (at < last || created) {
        std::string order;
        // The message names just the matched elements, in platform order, which is the order the
        // document has to follow.
        for (std::size_t j = 0; j < platform.size(); ++j) {
          if (used[j]) order += (order.empty() ? "" : ", ") + platform[j].name;
        }
        return fail(fmt::format("{}: the platform cannot reorder elements; keep them in the order {} and add new "
                                "ones after them",
                                list, order));
      }
      last = at;
    }
    for (std::size_t i = 0; i < want.elements.size(); ++i) {
      if (auto ok = element(want.elements[i], (*matched)[i], want.path); !ok) return ok;
    }
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("element", id, platform[j].name, want.path, [id](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.ElementDelete(id), id);
      });
    }
    return {};
  }

  /// Upload and conversion operations for the element's media; whether
  /// they differ from what the platform has.
  Result<bool> media(const Element& e, const Element* p, OJson& changes) {
    if (e.type == "learn_material" && !e.file.empty()) {
      auto local = localMedia(options_.baseDir, e.file);
      if (!local) return fail(memberPath(e.path, "file") + ": " + local.error().text);
      // A new element has no recorded hash, so its file is uploaded whatever it holds.
      const std::string had = p ? sourceText(p->source, "sha256") : "";
      // Both hash and name have to agree. The same bytes under a new file name are sent again,
      // because the recorded source holds the name too.
      if (p && had == local->sha256 && p->file == e.file) return false;
      // Differences are noted only for an existing element; a create has no old side to show.
      if (p) changes["file"] = change(sourceSummary(p->source), e.file + " (sha256 " + local->sha256.substr(0, 12) + ")");
      // The upload must come before the conversion, which reads the address that the upload
      // stores.
      add(uploadOperation(e, memberPath(e.path, "file"), *local, "upload_course_make_ppt", false));
      add(convertOperation(e));
      return true;
    }
    if (e.type == "learn_material" && !e.fileURL.empty()) {
      // Only the address is compared. A document that changed behind the same address is not
      // noticed.
      if (p && p->fileURL == e.fileURL) return false;
      if (p) changes["file_url"] = change(p->fileURL, e.fileURL);
      // No upload here: the conversion works directly on the given address.
      add(convertOperation(e));
      return true;
    }
    if (e.type == "video" && !e.file.empty()) {
      auto video = localMedia(options_.baseDir, e.file);
      if (!video) return fail(memberPath(e.path, "file") + ": " + video.error().text);
      // A video needs both files, so a cover that cannot be read stops the plan even when the
      // video itself is unchanged.
      auto cover = localMedia(options_.baseDir, e.cover);
      if (!cover) return fail(memberPath(e.path, "cover") + ": " + cover.error().text);
      const bool sameVideo = p && sourceText(p->source, "sha256") == video->sha256 && p->file == e.file;
      const bool sameCover = p && sourceText(p->source, "cover_sha256") == cover->sha256 && p->cover == e.cover;
      if (sameVideo && sameCover) return false;
      if (p && !sameVideo) changes["file"] = change(p->file, e.file + " (sha256 " + video->sha256.substr(0, 12) + ")");
      if (p && !sameCover) changes["cover"] = change(p->cover, e.cover + " (sha256 " + cover->sha256.substr(0, 12) + ")");
      // Both go again: the content names both addresses.
      add(uploadOperation(e, memberPath(e.path, "file"), *video, "upload_course_make_video", false));
      add(uploadOperation(e, memberPath(e.path, "cover"), *cover, "upload_course_make_cover", true));
      return true;
    }
    // No media named: nothing is uploaded, and the caller may compare the element's plain content
    // instead.
    return false;
  }

  Operation uploadOperation(const Element& e, const std::string& path, const LocalMedia& local,
                            std::string businessType, bool cover) {
    Operation op{.op = "upload", .kind = "file", .path = path, .parent = e.path, .name = local.name};
    op.detail["file"] = local.relative;
    op.detail["size"] = local.size;
    op.detail["sha256"] = local.sha256;
    const std::string element = e.path;
    // The checked file is captured by value, because it is a local of the planning step. Name,
    // size and hash therefore date from the time of planning.
    op.run = [local, businessType, cover, element](ApplyContext& ctx) -> Result<int64_t> {
      auto url = uploadFile(ctx.client, businessType, local);
      if (!url) return std::unexpected(url.error());
      // The first upload of an element creates its entry. A video and its cover share the entry,
      // each filling its own address and hash.
      auto& m = ctx.media[element];
      (cover ? m.coverURL : m.documentURL) = *url;
      (cover ? m.coverSha256 : m.sha256) = local.sha256;
      // No platform record is made, so there is no id to report.
      return 0;
    };
    return op;
  }

  Operation convertOperation(const Element& e) {
    Operation op{.op = "convert", .kind = "file", .path = memberPath(e.path, e.file.empty() ? "file_url" : "file"),
                 .parent = e.path, .name = e.file.empty() ? e.fileURL : e.file};
    const Element* w = &e;
    op.run = [w](ApplyContext& ctx) -> Result<int64_t> {
      auto& m = ctx.media[w->path];
      // Still empty only when no upload ran, that is, for an element given by address. Storing the
      // address here also lets mediaContent find it later.
      if (m.documentURL.empty()) m.documentURL = w->fileURL;
      auto converted = convertDocument(ctx.client, m.documentURL);
      if (!converted) return std::unexpected(converted.error());
      m.images = converted->images;
      m.fileType = converted->fileType;
      return 0;
    };
    return op;
  }

  Status element(const Element& e, const Element* p, const std::string& scenarioPath) {
    // A match by name can hit an element of another type. Leaving out the id is then not enough,
    // as the name would match again, hence the advice to rename as well.
    if (p && p->type != e.type) {
      return fail(fmt::format("{}: the element on the platform is a {} element; a type cannot change (leave the id "
                              "out and rename it to make a new one)",
                              memberPath(e.path, "type"), p->type));
    }
    if (p) known(e.path, p->id);
    OJson changes = OJson::object();
    // Adds the upload and convert operations ahead of the element's own one, which builds its
    // content from their results.
    auto mediaChanged = media(e, p, changes);
    if (!mediaChanged) return std::unexpected(mediaChanged.error());
    const Element* w = &e;
    if (!p) {
      Operation op{.op = "create", .kind = "element", .path = e.path, .parent = scenarioPath, .name = e.name};
      op.detail["type"] = e.type;
      op.run = [w, scenarioPath](ApplyContext& ctx) -> Result<int64_t> {
        return createElement(ctx, *w, ctx.id(scenarioPath));
      };
      add(std::move(op));
    } else {
      bool name = false, content = false, points = false, selector = false;
      if (e.name != p->name) {
        changes["name"] = change(p->name, e.name);
        name = true;
      }
      // When media changed, the content is rebuilt from it as a whole, so the document's content
      // is not compared.
      if (e.content && !(*mediaChanged)) {
        // Stored text without a structured form is compared as a JSON string.
        const Json have = p->content ? *p->content : Json(p->contentText);
        // A string must equal the stored text exactly. Other values are compared as JSON, so
        // spacing and member order make no difference once the stored text was read as JSON.
        const bool same = e.content->is_string() ? e.content->get<std::string>() == p->contentText : *e.content == have;
        if (!same) {
          changes["content"] = change(ordered(have), ordered(*e.content));
          content = true;
        }
      }
      // Null in the document equals main points missing on the platform, so that pair is not a
      // change. Absent ones leave the platform as it is.
      if (e.mainPoints && *e.mainPoints != p->mainPoints.value_or(Json())) {
        changes["main_points"] = change(ordered(p->mainPoints.value_or(Json())), ordered(*e.mainPoints));
        points = true;
      }
      if (e.type == "training") {
        // An empty list means no resources and skips the normalizing. If the platform has labels,
        // that counts as a change, and the update clears the selector.
        auto labels = e.resources.empty() ? Result<std::vector<std::string>>(std::vector<std::string>{})
                                          : service::normalizeLabels(e.resources);
        if (!labels) return fail(memberPath(e.path, "resources") + ": " + labels.error().text);
        // Labels are compared after normalizing, so a list that normalizes to what the platform
        // holds plans nothing. The order of the labels counts.
        if (*labels != p->resources) {
          changes["resources"] = change(p->resources, *labels);
          selector = true;
        }
      }
      if (!changes.empty()) {
        Operation op{.op = "update", .kind = "element", .path = e.path, .parent = scenarioPath, .name = e.name, .id = *p->id};
        op.detail["changes"] = changes;
        const int64_t id = *p->id;
        const bool rebuilt = *mediaChanged;
        // Copies the flags, the id and the scenario path, and keeps only a pointer to the wanted
        // element. p must not be used in here, as the platform course may be gone.
        op.run = [=](ApplyContext& ctx) -> Result<int64_t> {
          ElementChanges what{.name = name, .content = content, .mainPoints = points, .selector = selector, .media = rebuilt};
          return updateElement(ctx, *w, id, ctx.id(scenarioPath), what);
        };
        add(std::move(op));
      }
    }
    // Only training elements have their tasks compared, and they follow the element's operation so
    // that a new element has its id first.
    if (e.type == "training") return tasks(e, p);
    return {};
  }

  // ---- tasks and conditions ------------------------------------------------------------

  static api::Client::TaskRequest taskRequest(const Task& t, std::size_t index) {
    // The position is the zero-based index in the document and goes along with each create and
    // update of a task.
    return {.name = t.name, .layer = t.layer, .listorderID = static_cast<int64_t>(index),
            .description = t.description, .analysis = t.analysis};
  }

  Status tasks(const Element& want, const Element* have) {
    static const std::vector<Task> none;
    const auto& platform = have ? have->tasks : none;
    const std::string list = memberPath(want.path, "tasks");
    std::vector<bool> used;
    auto matched = match(want.tasks, platform, list, "task", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    const std::string element = want.path;
    std::vector<std::pair<const Task*, std::size_t>> moved;
    for (std::size_t i = 0; i < want.tasks.size(); ++i) {
      const Task& t = want.tasks[i];
      const Task* p = (*matched)[i];
      if (!p) {
        Operation op{.op = "create", .kind = "task", .path = t.path, .parent = element, .name = t.name};
        op.run = [&t, i, element](ApplyContext& ctx) -> Result<int64_t> {
          auto id = createdID(ctx.client.TaskCreate(ctx.id(element), taskRequest(t, i)), "a task");
          if (id) ctx.ids[t.path] = *id;
          return id;
        };
        add(std::move(op));
      } else {
        known(t.path, p->id);
        // Only existing tasks need a move, as a new one is created with its position. With A at 0
        // and B at 1, a document listing A, new, B creates the new task at 1 and moves B to 2.
        if (p->listorder != static_cast<int64_t>(i)) moved.emplace_back(&t, i);
        OJson changes = OJson::object();
        if (t.name != p->name) changes["name"] = change(p->name, t.name);
        if (t.layer != p->layer) changes["layer"] = change(p->layer, t.layer);
        // Empty description and analysis mean leave as it is and are never reported as changes.
        if (!t.description.empty() && t.description != p->description) {
          changes["description"] = change(p->description, t.description);
        }
        if (!t.analysis.empty() && t.analysis != p->analysis) changes["analysis"] = change(p->analysis, t.analysis);
        if (!changes.empty()) {
          Operation op{.op = "update", .kind = "task", .path = t.path, .parent = element, .name = t.name, .id = *p->id};
          op.detail["changes"] = changes;
          const int64_t id = *p->id;
          // Sends the full task with its position, not only the changed members. A task that also
          // moved is sent once more by the reorder, with the same values.
          op.run = [&t, i, id, element](ApplyContext& ctx) -> Result<int64_t> {
            return touched(ctx.client.TaskUpdate(ctx.id(element), id, taskRequest(t, i)), id);
          };
          add(std::move(op));
        }
      }
      // Conditions come after their task's operation, whose id they look up by path.
      if (auto ok = conditions(t, p, element); !ok) return ok;
    }
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("task", id, platform[j].name, element, [id, element](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.TaskDelete(ctx.id(element), id), id);
      });
    }
    if (!moved.empty()) {
      // Positions are members of the tasks: the task reorder endpoint puts
      // every task on layer 0.
      Operation op{.op = "reorder", .kind = "task", .path = element, .parent = element};
      std::vector<std::string> before;
      for (std::size_t j = 0; j < platform.size(); ++j) {
        // Shows the order as it stands after pruning, so tasks to be deleted are left out.
        if (used[j] || !options_.prune) before.push_back(platform[j].name);
      }
      op.detail["order"] = change(before, names(want.tasks));
      op.run = [moved, element](ApplyContext& ctx) -> Result<int64_t> {
        // One update for each moved task. A failure stops the loop, and the moves already made
        // stay in place.
        for (const auto& [t, i] : moved) {
          if (auto r = ctx.client.TaskUpdate(ctx.id(element), ctx.id(t->path), taskRequest(*t, i)); !r) {
            return std::unexpected(r.error());
          }
        }
        return ctx.id(element);
      };
      reorders_.push_back(std::move(op));
    }
    return {};
  }

  // The complete body for a create. Null script and content are left out and not sent as null.
  static Json conditionBody(const Condition& c, std::size_t index) {
    Json body = Json::object();
    body["name"] = c.name;
    body["type"] = c.type;
    body["layer"] = c.layer;
    body["score"] = c.score;
    body["listorder_id"] = static_cast<int64_t>(index);
    body["description"] = c.description;
    if (!c.script.is_null()) body["script"] = c.script;
    if (!c.content.is_null()) body["content"] = c.content;
    return body;
  }

  Status conditions(const Task& want, const Task* have, const std::string& element) {
    static const std::vector<Condition> none;
    const auto& platform = have ? have->conditions : none;
    const std::string list = memberPath(want.path, "conditions");
    std::vector<bool> used;
    auto matched = match(want.conditions, platform, list, "condition", options_.asNew, used);
    if (!matched) return std::unexpected(matched.error());
    const std::string task = want.path;
    // Holds paths and indexes only; a move sends nothing but the position, so the condition itself
    // is not needed.
    std::vector<std::pair<std::string, std::size_t>> moved;
    for (std::size_t i = 0; i < want.conditions.size(); ++i) {
      const Condition& c = want.conditions[i];
      const Condition* p = (*matched)[i];
      if (!p) {
        Operation op{.op = "create", .kind = "condition", .path = c.path, .parent = task, .name = c.name};
        op.run = [&c, i, element, task](ApplyContext& ctx) -> Result<int64_t> {
          auto id = createdID(ctx.client.TaskConditionCreate(ctx.id(element), ctx.id(task), conditionBody(c, i)),
                              "a condition");
          if (id) ctx.ids[c.path] = *id;
          return id;
        };
        add(std::move(op));
        continue;
      }
      known(c.path, p->id);
      if (p->listorder != static_cast<int64_t>(i)) moved.emplace_back(c.path, i);
      OJson changes = OJson::object();
      Json body = Json::object();
      // Fills the display and the request from one comparison, so the body of an update holds
      // exactly the members reported as changed, plus the position added below.
      auto differ = [&](const char* key, const Json& from, const Json& to) {
        if (from == to) return;
        changes[key] = change(ordered(from), ordered(to));
        body[key] = to;
      };
      differ("name", p->name, c.name);
      differ("type", p->type, c.type);
      differ("layer", p->layer, c.layer);
      differ("score", p->score, c.score);
      // Compared without an empty check, so unlike a task's description, an empty one here
      // replaces the platform's text.
      differ("description", p->description, c.description);
      differ("script", p->script, c.script);
      differ("content", p->content, c.content);
      // A condition that only moved gets no update here; its new position is left to the reorder
      // below.
      if (changes.empty()) continue;
      body["listorder_id"] = static_cast<int64_t>(i);
      Operation op{.op = "update", .kind = "condition", .path = c.path, .parent = task, .name = c.name, .id = *p->id};
      op.detail["changes"] = changes;
      const int64_t id = *p->id;
      op.run = [body, id, element, task](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.TaskConditionUpdate(ctx.id(element), ctx.id(task), id, body), id);
      };
      add(std::move(op));
    }
    for (std::size_t j = 0; j < platform.size(); ++j) {
      if (used[j]) continue;
      const int64_t id = *platform[j].id;
      unmentioned("condition", id, platform[j].name, task, [id, element, task](ApplyContext& ctx) -> Result<int64_t> {
        return touched(ctx.client.TaskConditionDelete(ctx.id(element), ctx.id(task), id), id);
      });
    }
    if (!moved.empty()) {
      Operation op{.op = "reorder", .kind = "condition", .path = task, .parent = task};
      std::vector<std::string> before;
      for (std::size_t j = 0; j < platform.size(); ++j) {
        if (used[j] || !options_.prune) before.push_back(platform[j].name);
      }
      op.detail["order"] = change(before, names(want.conditions));
      op.run = [moved, element, task](ApplyContext& ctx) -> Result<int64_t> {
        for (const auto& [path, i] : moved) {
          // Just the position is sent: the condition's other members were handled by its own
          // update, if it had one.
          const Json body = {{"listorder_id", static_cast<int64_t>(i)}};
          if (auto r = ctx.client.TaskConditionUpdate(ctx.id(element), ctx.id(task), ctx.id(path), body); !r) {
            return std::unexpected(r.error());
          }
        }
        return ctx.id(task);
      };
      reorders_.push_back(std::move(op));
    }
    return {};
  }

  // Shared with the plan, so the course that the closures point into lives as long as the plan
  // does.
  std::shared_ptr<const Course> desired_;
  PlanOptions options_;
  Plan plan_;
  // Deletes and reorders from all levels gather here, and build appends them once the whole walk
  // is done.
  std::vector<Operation> deletes_;
  std::vector<Operation> reorders_;
};

}  // namespace

// 0 stands for a path without an id, in line with createdID, which never accepts 0 as a real one.
// The lookup adds no entry.
int64_t ApplyContext::id(const std::string& path) const {
  auto it = ids.find(path);
  return it == ids.end() ? 0 : it->second;
}

OJson Operation::toJson() const {
  OJson out;
  out["op"] = op;
  out["kind"] = kind;
  // Deletes have no path, because what they remove does not appear in the document.
  if (!path.empty()) out["path"] = path;
  if (op == "create" || op == "delete" || op == "upload" || op == "convert") out["parent"] = parent;
  if (!name.empty()) out["name"] = name;
  // Creates, uploads and conversions carry no id while planned, so the member is left out instead
  // of shown as 0.
  if (id != 0) out["id"] = id;
  // Details are merged into the top level, so "changes", "order" or "size" stand next to "op". A
  // detail named like a member above would overwrite it.
  for (const auto& [key, value] : detail.items()) out[key] = value;
  return out;
}

OJson Unmentioned::toJson() const {
  OJson out;
  out["kind"] = kind;
  out["id"] = id;
  out["name"] = name;
  out["parent"] = parent;
  return out;
}

OJson Plan::toJson() const {
  OJson out;
  OJson course;
  if (courseID) course["id"] = *courseID;
  course["name"] = desired ? desired->name : "";
  course["exists"] = courseID.has_value();
  out["course"] = course;
  // Created as an array, so that a plan without operations prints [] and not null.
  OJson ops = OJson::array();
  for (const auto& op : operations) ops.push_back(op.toJson());
  out["operations"] = ops;
  OJson rest = OJson::array();
  for (const auto& u : unmentioned) rest.push_back(u.toJson());
  out["unmentioned"] = rest;
  return out;
}

// Works on two courses already in memory and takes no client, so it sends nothing to the platform,
// though it reads and hashes local media files. Without a platform course everything is planned as
// new.
Result<Plan> diffCourse(std::shared_ptr<const Course> desired, const std::optional<Course>& platform,
                        const PlanOptions& options) {
  Planner planner(std::move(desired), options);
  return planner.build(platform);
}

Result<Plan> makePlan(const api::Client& client, std::shared_ptr<const Course> desired, const PlanOptions& options) {
  std::optional<int64_t> courseID;
  // With asNew neither the id nor the name is looked up, so no platform course is read and the
  // plan starts with a create.
  if (!options.asNew) {
    if (desired->id) {
      // An id in the document decides alone; the name is then free to differ and is planned as a
      // change.
      courseID = desired->id;
    } else {
      auto named = coursesNamed(client, desired->name);
      if (!named) return std::unexpected(named.error());
      // Two courses of the same name are an error, since picking one could change the wrong
      // course. No hit at all leaves courseID unset, and the course is created.
      if (named->size() > 1) {
        return fail(fmt::format("course: {} courses are named \"{}\"; give the id of the one meant", named->size(),
                                desired->name));
      }
      if (!named->empty()) courseID = named->front();
    }
  }
  std::optional<Course> platform;
  if (courseID) {
    auto read = readPlatformCourse(client, *courseID);
    if (!read) return std::unexpected(read.error());
    platform = std::move(*read);
  }
  // The platform course ends with this function, while the returned plan lives on. This is why the
  // planner copies ids and old values out of it.
  return diffCourse(std::move(desired), platform, options);
}

}  // namespace vantorel::coursefile
