/*
 * Finds the known name closest to a mistyped one and words it as a hint for the end of an error
 * message. DidYouMean wraps NearestName, which ranks lower-cased names by EditDistance.
 * CheckFigure adds the hint when the name is unknown, not when just its value is wrong.
 */
#include "device/formats/suggest.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "shared/posix/store.h"

namespace zrv::device {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// d[i][j] is the cost of turning the first i characters of a into the first j of b. A swap builds
// on the cell two rows and two columns back, so "statr" to "start" costs 1, not 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string NearestName(std::string_view word, const std::vector<std::string>& known) {
  // Words of 200 characters are not misspelt names; the table stays small.
  if (word.empty() || word.size() > 64) return "";
  std::string w = Lower(word);
  std::string best;
  std::size_t bestDistance = SIZE_MAX;
  for (const std::string& name : known) {
    std::string n = Lower(name);
    if (name == word) continue;
    std::size_t d = EditDistance(w, n);
    // A beginning of two or more letters counts as one edit at most, however much of the name is
    // missing.
    if (n.starts_with(w) && w.size() >= 2) d = std::min<std::size_t>(d, 1);
    if (d < bestDistance) bestDistance = d, best = name;
  }
  // Words up to five letters may be one edit off, six to eight two, longer ones three.
  std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, w.size() / 3));
  return bestDistance <= limit ? best : "";
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& known) {
  std::string nearest = NearestName(word, known);
  return nearest.empty() ? "" : "; did you mean '" + nearest + "'?";
}

bool CheckFigure(std::string_view name, std::string_view value, std::string* why) {
  if (host::ValidFigure(name, value, why)) return true;
  std::vector<std::string> known;
  bool isFigure = false;
  for (const host::FigureInfo& f : host::Figures()) {
    known.emplace_back(f.name);
    isFigure = isFigure || f.name == name;
  }
  if (!isFigure) *why += DidYouMean(name, known);
  return false;
}

}  // namespace zrv::device
