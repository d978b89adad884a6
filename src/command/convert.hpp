#pragma once
// Document conversion: a document URL becomes an ordered list of slide
// images through the platform's asynchronous office-conversion task, with
// progress events as JSON lines on stderr.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace vantorel::command {

struct ConvertResult {
  std::vector<std::string> images;  ///< never empty
  std::string fileName;
  std::string fileType;  ///< "pdf" or "pptx"

  /// {"images","file_name","file_type"} in that order.
  nlohmann::ordered_json toJson() const;
};

/// Creates the conversion task for `url` and polls it to the end.
Result<ConvertResult> ConvertFileToImages(const api::Client& client, const std::string& url);

/// Polls every 5 s (through support/clock), at most 100 times and 600 s,
/// failing when the percent stays the same for 60 further polls.
Result<std::vector<std::string>> pollConversionTask(const api::Client& client, const std::string& taskID,
                                                    log::JsonLogger& progress);

struct ConversionStatus {
  std::string status;
  std::string percent;  ///< a number rounded to an integer, or a string as sent
  std::vector<std::string> images;
  std::string detail;  ///< fail_detail: a string's text, else the raw JSON
};

/// Reads the status answer; an undecodable one reads as all empty.
ConversionStatus parseConversionStatus(std::string_view raw);

/// The non-empty `task_id` of the create answer.
Result<std::string> extractTaskID(std::string_view raw);

/// The percent-decoded last path element of `url`, "file.pptx" when there
/// is none or the URL does not parse.
std::string extractFileName(std::string_view url);

/// "pdf" when the whole URL text ends in ".pdf" (any case), else "pptx".
std::string detectFileType(std::string_view url);

}  // namespace vantorel::command
