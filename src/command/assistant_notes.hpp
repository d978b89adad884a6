/*
 * Defines shared constants, each pairing an argument name with the sentence that explains it. A
 * command group copies the ones it needs into its own note arrays, beside notes used by that group
 * alone, and passes them on with its leaf notes. Since the texts name other commands and result
 * members as sources, renaming one of those means updating the text here.
 */
#pragma once
// Notes for assistants on the identifiers many commands take: what each is
// and which command hands it out. The MCP server shows them as property
// descriptions; help and completion never do. A note's name matches a flag
// or a positional argument alike ("course_id" also notes --course-id).
#include "command/tree.hpp"

namespace vantorel::command::notes {

// `inline constexpr` lets several source files include this header and still share one definition
// of each note.
inline constexpr ArgumentNote kCourseId{"course_id", "Course id: the `id` from course_create or course_list."};
inline constexpr ArgumentNote kChapterId{"chapter_id", "Chapter id: the `id` from chapter_create or chapter_list."};
inline constexpr ArgumentNote kScenarioId{"scenario_id",
                                          "Scenario (小节) id: the `id` from scenario_create, scenario_list or "
                                          "chapter_list."};
// The id sits in different places depending on the source: nested as `element.id` in the
// element_init result, but a plain `id` in the lists.
inline constexpr ArgumentNote kElementId{"element_id",
                                         "Content element id: `element.id` from element_init, or an `id` from "
                                         "element_list or chapter_list."};
// Has its own wording for commands that take the element as a flag, adding that tasks expect a
// training element. Choose between this and kElementId by the meaning wanted, not only by the
// spelling of the name.
inline constexpr ArgumentNote kElementIdFlag{"element-id",
                                             "Content element id (a training element for tasks): `element.id` from "
                                             "element_init, or an `id` from element_list."};
inline constexpr ArgumentNote kTaskId{"task_id", "Training task id: the `id` from task_create or task_list."};
inline constexpr ArgumentNote kConditionIdFlag{"condition-id",
                                               "Task condition id: the `id` from task_condition_create (also listed "
                                               "by playground_task_list)."};
inline constexpr ArgumentNote kResourceId{"resource_id",
                                          "Course resource id: the `id` from resource_course_create or "
                                          "resource_course_list."};
inline constexpr ArgumentNote kBusinessIdFlag{"business-id",
                                              "Business id: for a preview, the `classroom_id` from scenario_preview."};
inline constexpr ArgumentNote kUuidFlag{"uuid", "Playground UUID: the `uuid` from playground_init."};
inline constexpr ArgumentNote kBaseUrlFlag{"base-url", "Region base URL: `base_url` from playground_catalog."};
// This note and the next are both named "token" but describe different tokens from the same
// catalog. The name cannot tell them apart, so a leaf's array must hold the one that fits its
// command.
inline constexpr ArgumentNote kVrTokenFlag{"token", "vr_manager token: `vr_manager.token` from playground_catalog."};
inline constexpr ArgumentNote kRemoteCmdTokenFlag{"token",
                                                  "remote_cmd token: `remote_cmd.token` from playground_catalog."};
inline constexpr ArgumentNote kContentBase64Flag{"content-base64",
                                                 "The presigned resource document, base64: `content` from "
                                                 "playground_payload."};
// Describes the alternative to kContentBase64Flag and steers readers to the base64 form when they
// hold the playground_payload result.
inline constexpr ArgumentNote kContentJsonFlag{"content-json",
                                               "The resource document as a JSON object (use content_base64 with the "
                                               "`content` of playground_payload instead when you have it)."};
inline constexpr ArgumentNote kCertFlag{"cert", "Deduction certificate: `cert` from playground_deduction_cert."};

}  // namespace vantorel::command::notes
