#pragma once
// Local checks of element content before an update, by element type.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel::command {

using ContentRule = std::function<Status(std::string_view content)>;

/// A JSON object whose known members have their documented types.
Status validateTrainingContent(std::string_view content);
/// A JSON array of questions, each with a name, a score, options when it is
/// a choice question, and an answer.
Status validateTestPaperContent(std::string_view content);

/// Element type → rule; types without a rule are sent unchecked.
const std::map<std::string, ContentRule, std::less<>>& contentRules();

}  // namespace vantorel::command
