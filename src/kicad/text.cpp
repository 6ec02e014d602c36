// Texts: shown text with variables resolved, and outline boxes in place of
// glyphs (no font is drawn).
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"

namespace kicad {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which plain char can hold for non-ASCII bytes, hence
  // the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Number of code points (UTF-8 continuation bytes not counted).
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  // The two bytes of "é", C3 A9, count once: C3 & C0 is C0, while A9 & C0 is 80.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Variables a footprint's text can name: its fields and properties. `up` is
// the variable's name in capitals.
std::optional<std::string> FootprintVariable(const FOOTPRINT& fp, const std::string& up) {
  // The built-in names are tested before the properties, so a property called "Value" cannot hide
  // the field here.
  if (up == "REFERENCE") return fp.GetReference();
  if (up == "VALUE") return fp.GetValue();
  const std::string& id = fp.GetFPIDAsString();
  const auto colon = id.find(':');
  // "Lib:R1" gives the name "R1" and the library "Lib". Without a colon the whole id is the name
  // and the library is empty, but still known.
  if (up == "FOOTPRINT_NAME") return colon == std::string::npos ? id : id.substr(colon + 1);
  if (up == "FOOTPRINT_LIBRARY") {
    return colon == std::string::npos ? std::string() : id.substr(0, colon);
  }
  for (const auto& [k, v] : fp.GetProperties()) {
    if (Upper(k) == up) return v;
  }
  return std::nullopt;
}

// Variables of the board: its text variables, title block and file name.
std::optional<std::string> BoardVariable(const BOARD& board, const std::string& up) {
  // Here the board's own variables come first, so one named TITLE overrides the title block.
  for (const auto& [k, v] : board.GetProperties()) {
    if (Upper(k) == up) return v;
  }
  const auto& tb = board.GetTitleBlock();
  auto get = [&](const std::string& key) {
    auto it = tb.find(key);
    // A missing title block entry yields an empty string and not nullopt, so ${TITLE} disappears
    // from the text instead of staying visible.
    return it == tb.end() ? std::string() : it->second;
  };
  if (up == "TITLE") return get("title");
  if (up == "ISSUE_DATE") return get("date");
  if (up == "REVISION") return get("rev");
  if (up == "COMPANY") return get("company");
  // COMMENT1 to COMMENT9 map to the keys "comment 1" to "comment 9".
  if (up.size() == 8 && up.substr(0, 7) == "COMMENT" && up[7] >= '1' && up[7] <= '9') {
    return get(std::string("comment ") + up[7]);
  }
  if (up == "FILENAME") {
    const std::string& f = board.GetFileName();
    const auto slash = f.find_last_of("/\\");
    return slash == std::string::npos ? f : f.substr(slash + 1);
  }
  return std::nullopt;
}

// One pass over `text`: every ${NAME} that `lookup` knows replaced; `changed`
// tells whether any was.
template <class Lookup>
std::string ExpandOnce(const std::string& text, const Lookup& lookup, bool& changed) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find("${", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    const std::size_t close = text.find('}', open + 2);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    // For "${REF}" at 0, close is 5 and the name is the 3 characters from 2.
    if (const auto value = lookup(std::string_view(text).substr(open + 2, close - open - 2))) {
      out += *value;
      changed = true;
    } else {
      // An unknown variable is copied with its braces, so it stays readable in the result.
      out.append(text, open, close - open + 1);
    }
    // Scanning resumes after the brace, so variables inside an inserted value wait for the next
    // pass.
    i = close + 1;
  }
  return out;
}

}  // namespace

std::string PCB_TEXT::GetShownText(bool /*allowExtraText*/) const {
  auto lookup = [&](std::string_view var) -> std::optional<std::string> {
    const std::string up = Upper(var);
    // The footprint is asked first, then LAYER, then the board; the first to know the name wins.
    if (parent_) {
      if (auto v = FootprintVariable(*parent_, up)) return v;
    }
    if (up == "LAYER") return board_ ? board_->GetLayerName(layer_) : LayerName(layer_);
    if (board_) return BoardVariable(*board_, up);
    return std::nullopt;
  };
  std::string text = text_;
  // A few passes resolve variables whose values hold variables; a value that
  // keeps referring to itself stops after the last pass.
  for (int pass = 0; pass < 4 && text.find("${") != std::string::npos; ++pass) {
    bool changed = false;
    text = ExpandOnce(text, lookup, changed);
    // Unknown variables keep "${" in the text, so this test is what ends the loop early for them.
    if (!changed) break;
  }
  return text;
}

void PCB_TEXT::TransformTextToPolySet(SHAPE_POLY_SET& out, int clearance, int maxError,
                                      ERROR_LOC errorLoc) const {
  if (is_box_ && box_.size() >= 3) {
    std::vector<VECTOR2I> pts = box_;
    // The outline must be stroked before the points are moved into the chain below.
    if (clearance > 0) detail::AddThickPolyline(out, pts, true, 2.0 * clearance, maxError, errorLoc);
    out.AddOutline(SHAPE_LINE_CHAIN(std::move(pts)));
    return;
  }
  const std::string shown = GetShownText(false);
  std::vector<std::string_view> lines;
  {
    std::string_view rest(shown);
    // The views point into `shown`, which must stay alive and unchanged. At least one line is
    // always added, so lines.size() - 1 below cannot wrap around.
    while (true) {
      const auto nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  const double h = static_cast<double>(size_.y);
  const double w = static_cast<double>(size_.x);
  const double th = static_cast<double>(thickness_);
  const double pitch = 1.62 * h;
  // Height 1000 and three lines give a pitch of 1620 and a block of 1000 + 2 * 1620 = 4240.
  const double block = h + pitch * static_cast<double>(lines.size() - 1);
  // Top of the first line relative to the anchor, in the text's own frame.
  double top = 0.0;
  switch (vjust_) {
    case TEXT_VJUSTIFY::TOP: top = 0.0; break;
    case TEXT_VJUSTIFY::CENTER: top = -block / 2.0; break;
    case TEXT_VJUSTIFY::BOTTOM: top = -block; break;
  }
  TEXT_HJUSTIFY hj = hjust_;
  // Mirrored text extends to the other side of its anchor, so left and right swap while centred
  // text stays.
  if (mirrored_) {
    if (hj == TEXT_HJUSTIFY::LEFT) hj = TEXT_HJUSTIFY::RIGHT;
    else if (hj == TEXT_HJUSTIFY::RIGHT) hj = TEXT_HJUSTIFY::LEFT;
  }
  const detail::Transform t = detail::Transform::Make(pos_, angle_);
  const double grow = th / 2.0 + clearance;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::size_t n = CodePoints(lines[k]);
    // A blank line draws no box, but k still advances and the lines below keep their places.
    if (n == 0) continue;
    // Each code point is taken as 0.8 of the text width: five at width 1000 make 4000.
    const double len = 0.8 * w * static_cast<double>(n);
    double left = 0.0;
    switch (hj) {
      case TEXT_HJUSTIFY::LEFT: left = 0.0; break;
      case TEXT_HJUSTIFY::CENTER: left = -len / 2.0; break;
      case TEXT_HJUSTIFY::RIGHT: left = -len; break;
    }
    const double y0 = top + pitch * static_cast<double>(k) - grow;
    const double y1 = top + pitch * static_cast<double>(k) + h + grow;
    const double x0 = left - grow, x1 = left + len + grow;
    // Corners are rounded only after the transform, so rotated text gets a rotated box.
    std::vector<VECTOR2I> pts = {detail::Round(t.Apply({x0, y0})), detail::Round(t.Apply({x1, y0})),
                                 detail::Round(t.Apply({x1, y1})), detail::Round(t.Apply({x0, y1}))};
    out.AddOutline(SHAPE_LINE_CHAIN(std::move(pts)));
  }
}

void PCB_TEXT::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID /*layer*/, int clearance,
                                       int maxError, ERROR_LOC errorLoc) const {
  TransformTextToPolySet(out, clearance, maxError, errorLoc);
}

}  // namespace kicad
