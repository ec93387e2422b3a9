/*
 * Parses colour strings, formats colours and index paths as text, and turns a font name into a
 * Pango description string. Each function stands alone; the only state is the named-colour table,
 * built on the first call to parse.
 */
#include "platform/ui/ui_types.h"

#include <cctype>
#include <cstdio>
#include <map>

namespace platform {

std::optional<Color> Color::parse(const std::string& text) {
  static const std::map<std::string, Color> named = {
      {"white", white()},
      {"black", black()},
      {"clear", clear()},
      {"red", rgba(1, 0, 0)},
      {"green", rgba(0, 1, 0)},
      {"blue", rgba(0, 0, 1)},
      {"yellow", rgba(1, 1, 0)},
      {"gray", gray(0.5)},
      {"lightGray", gray(2.0 / 3.0)},
      {"darkGray", gray(1.0 / 3.0)},
  };
  // Names are matched exactly and case-sensitively, before the hex form is tried.
  if (auto it = named.find(text); it != named.end()) return it->second;
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  // Alpha starts at 255 so a seven-character "#RRGGBB" comes out opaque; only a nine-character
  // string overwrites it.
  unsigned v[4] = {0, 0, 0, 255};
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // (size - 1) / 2 gives 3 pairs for 7 characters and 4 for 9; e.g. "#FF8000" yields 255, 128, 0
  // with alpha left at 255, so the colour is 1, about 0.502, 0, 1.
  for (std::size_t i = 0; i < (text.size() - 1) / 2; ++i)
    v[i] = static_cast<unsigned>(std::stoul(text.substr(1 + 2 * i, 2), nullptr, 16));
  return Color{v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0};
}

std::string Color::description() const {
  char text[96];
  // snprintf truncates to the buffer rather than writing past it.
  std::snprintf(text, sizeof text, "rgba(%.3f, %.3f, %.3f, %.3f)", red, green, blue, alpha);
  return text;
}

std::string Font::pangoDescription() const {
  // "Family-Style": the style words become Pango style words; the family stays, and
  // fontconfig falls back to DejaVu Sans for families the machine lacks.
  std::string family = name, style;
  // rfind splits at the last dash, so "A-B-Bold" keeps "A-B" as the family; a name with no dash is
  // all family and has no style.
  if (auto dash = name.rfind('-'); dash != std::string::npos) {
    family = name.substr(0, dash);
    style = name.substr(dash + 1);
  }
  // A name starting with its dash, such as "-Bold", leaves the family empty, and the default
  // family is used.
  if (family.empty()) family = "DejaVu Sans";
  std::string words;
  auto has = [&](const char* word) { return style.find(word) != std::string::npos; };
  // find matches substrings, so the first branch whose word appears anywhere in the style wins;
  // "Semibold" reaches the second branch because its lowercase b does not match "Bold".
  if (has("Bold") || has("Heavy") || has("Black")) {
    words += " Bold";
  } else if (has("Semibold") || has("DemiBold")) {
    words += " Semi-Bold";
  } else if (has("Medium")) {
    words += " Medium";
  } else if (has("Light") || has("Thin")) {
    words += " Light";
  }
  if (has("Italic") || has("Oblique")) words += " Italic";
  // The family and DejaVu Sans are joined by a comma, and the style words follow; e.g.
  // "HelveticaNeue-MediumItalic" gives "HelveticaNeue,DejaVu Sans Medium Italic".
  return family + "," + "DejaVu Sans" + words;
}

std::string IndexPath::description() const {
  char text[48];
  std::snprintf(text, sizeof text, "[%d, %d]", section, item);
  return text;
}

}  // namespace platform
