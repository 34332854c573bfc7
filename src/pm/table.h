#pragma once
// The command set's plain tables: left-aligned, no borders, columns padded to their width and
// separated by a tab; a cell may hold several lines. Colour only on a terminal.
#include <cstddef>
#include <string>
#include <vector>

namespace zorvane::pm {

struct Cell {
  std::vector<std::string> lines;  // as printed
  std::vector<size_t> widths;      // visible width of each line (without colour codes)
};

// Whether standard output takes colour: a terminal, TERM not "dumb", no NO_COLOR.
bool UseColor();
// One line; color_code (an SGR number such as "32") paints it when color is set.
Cell MakeCell(const std::string& text, const char* color_code, bool color);
// Lines of at most width characters, split at spaces (long words stay whole).
Cell WrapCell(const std::string& text, size_t width);
// Writes the rows to standard output and flushes it.
void PrintTable(const std::vector<std::vector<Cell>>& rows);

}  // namespace zorvane::pm
