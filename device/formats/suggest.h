// "Did you mean": the known name nearest to a misspelt one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zrv::device {

// Edit distance, a swap of two neighbours counting as one edit ("statr").
std::size_t EditDistance(std::string_view a, std::string_view b);
// The name of `known` nearest to `word` when one is near enough (a few edits
// for its length, or `word` begins it), else empty. Case is ignored.
std::string NearestName(std::string_view word, const std::vector<std::string>& known);
// "; did you mean 'NAME'?" for the nearest name, or empty.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& known);

// host::ValidFigure, and for a name that is no figure the one meant.
bool CheckFigure(std::string_view name, std::string_view value, std::string* why);

}  // namespace zrv::device
