// The nearest of known words to a mistyped one, so that an error can say
// what was probably meant ("did you mean send?").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vemtcp {

// The edit distance of two words (insertions, deletions, replacements).
std::size_t EditDistance(const std::string& a, const std::string& b);

// The first of known at the least distance from word, at most two edits
// away and less than the word's own length (a short word is near anything);
// empty when none is.
std::string Nearest(const std::string& word, const std::vector<std::string>& known);

// "; did you mean X?" for the nearest, or empty.
std::string DidYouMean(const std::string& word, const std::vector<std::string>& known);

}  // namespace vemtcp
