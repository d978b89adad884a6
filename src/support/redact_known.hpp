#pragma once
// The part of redact that works by value: the run's registry of known
// secrets and the search for them in text, whatever escaping they wear.
// Only redact.cpp and its tests include this.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::redact::known {

using Secrets = std::vector<std::string>;

/// The values remembered so far (never null; shared, never changed).
std::shared_ptr<const Secrets> snapshot();

/// `in` with every occurrence of each of `secrets` replaced by kMask. An
/// occurrence may be spelled with JSON escapes (\/, \", \u00XX, also under
/// several levels of backslashes), with percent escapes (%XX, %25XX) and
/// "+" for a space.
std::string mask(std::string_view in, const Secrets& secrets);

/// `limit`, or less where an occurrence of one of `secrets` starts before
/// `limit` and ends after it: the start of that occurrence. `in.size()`
/// when `in` is not longer than `limit`.
std::size_t cutPoint(std::string_view in, std::size_t limit, const Secrets& secrets);

/// `name` in ASCII lower case without "_" and "-": how names compare.
std::string normalisedName(std::string_view name);

/// Whether `normalisedName` was made secret for this
/// thread by a SecretNamesScope.
bool scopedName(std::string_view normalisedName);

}  // namespace vantorel::redact::known
