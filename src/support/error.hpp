#pragma once
// Errors are values: every fallible operation returns Result<T> or Status.
// An Error carries the final user-visible text; wrapping a cause ("...: %w")
// is the prefix followed by the cause's own text.
#include <expected>
#include <string>
#include <utility>

namespace vantorel {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

/// An unexpected value carrying `text`, for `return fail("...")`.
inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace vantorel
