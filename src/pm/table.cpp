/*
 * Builds cells and prints them as aligned columns. MakeCell and WrapCell store a width beside each
 * line, and PrintTable relies on the two lists having equal length. It measures all rows before
 * composing any output.
 */
#include "pm/table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zorvane::pm {

namespace {

std::string Paint(const std::string& s, const char* code, bool color) {
  return color ? std::string("\x1b[") + code + "m" + s + "\x1b[0m" : s;
}

}  // namespace

bool UseColor() {
  const char* term = std::getenv("TERM");
  return ::isatty(1) && !(term && std::string(term) == "dumb") && !std::getenv("NO_COLOR");
}

Cell MakeCell(const std::string& text, const char* color_code, bool color) {
  Cell c;
  c.lines.push_back(color_code ? Paint(text, color_code, color) : text);
  // Measured on the unpainted text: "ok" in colour "32" is 11 bytes long but has width 2.
  c.widths.push_back(text.size());
  return c;
}

Cell WrapCell(const std::string& text, size_t width) {
  Cell c;
  std::string line;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string w = text.substr(i, j - i);
    // With width 5, "aa bb cc" gives "aa bb" (2+1+2 fits) and then "cc".
    if (!line.empty() && line.size() + 1 + w.size() > width) {
      c.lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
    i = j + 1;
  }
  c.lines.push_back(line);
  for (auto& l : c.lines) c.widths.push_back(l.size());
  return c;
}

void PrintTable(const std::vector<std::vector<Cell>>& rows) {
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      if (width.size() <= i) width.resize(i + 1, 0);
      for (auto w : r[i].widths) width[i] = std::max(width[i], w);
    }
  std::string out;
  for (const auto& r : rows) {
    size_t height = 0;
    for (const auto& c : r) height = std::max(height, c.lines.size());
    for (size_t l = 0; l < height; l++) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) {
        bool has = l < r[i].lines.size();
        line += has ? r[i].lines[l] : "";
        // A cell that has run out of lines is padded to the full column width, keeping later
        // columns aligned. The last cell gets no padding.
        if (i + 1 < r.size()) line += std::string(width[i] - (has ? r[i].widths[l] : 0), ' ') + "\t";
      }
      out += line + "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace zorvane::pm
