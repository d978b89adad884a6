#pragma once
// The structure the platform requires of training and question-paper
// element content. Other types take any content.
#include <string_view>

#include "support/error.hpp"

namespace vantorel::sandbox {

/// Checks `content` for an element of `type`; the error text says what is
/// wrong ("第 2 题分数不能为空", "training content 结构不正确: ...").
Status checkElementContent(std::string_view type, std::string_view content);

}  // namespace vantorel::sandbox
