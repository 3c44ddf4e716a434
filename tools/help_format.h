// Help that fits the terminal: CLI11's text, wrapped at the terminal's width
// (COLUMNS, else 80, when standard output is not one) between words, with
// an option's description continued in its own column.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vemtcp {

// The width help is wrapped at: the terminal's, else $COLUMNS, else 80; at least 40.
std::size_t HelpWidth();

// Set on the app before its commands are added: they take it over.
std::shared_ptr<CLI::Formatter> WrappingFormatter(std::size_t width);

// The column option descriptions start at, for a width.
std::size_t HelpColumn(std::size_t width);

// The one line `vemtcp --help` gives a command; its own help keeps its
// whole description.
void SetSummary(const std::string& command, const std::string& summary);

// Options and their descriptions as CLI11 lays them out, for a footer.
std::string OptionLines(const std::vector<std::pair<std::string, std::string>>& options, std::size_t width);

// Wraps every line longer than width at spaces. A line whose text starts at
// column (an option's description) continues there; any other continues at
// its own indentation. A word longer than the room keeps a line of its own.
std::string WrapHelp(const std::string& text, std::size_t width, std::size_t column);

}  // namespace vemtcp
