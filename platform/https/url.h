#pragma once
// Request targets and their parts: percent-decoding, query arguments and the
// lexical cleaning of a path.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/https/headers.h"

namespace https {

// Percent-decoding; plus_as_space for form and query values. nullopt when a
// "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);
// "a=1&b=x+y" as decoded name/value pairs in order; undecodable pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The value of the first pair of ParseQuery(query) named name, or nullopt;
// only that pair's value is decoded, so a large query costs one pass.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// The path name cleaned as an absolute path: repeated "/", "." and ".." are
// resolved lexically, ".." never above "/". Always starts with "/"; a trailing
// "/" is kept except on "/" itself.
std::string CleanPath(std::string_view name);

// Splits a request target (origin form, absolute form or "*") into target,
// raw_path, path and query of req; false when it is malformed.
bool ParseTarget(std::string_view target, Request& req);

}  // namespace https
