// The board's own sections: header, layer table, thickness, title block, net table, and the walk over the items.
#include <string>

#include "kicad/loader/builder.hpp"

namespace kicad {

// Must run before any item is read, because items resolve layer names and copper wildcards from
// what it fills. A row reads as number, name, type and user name; the layer id comes from the
// name, while the file's number is only kept in file_id.
void BoardBuilder::ParseLayersTable(Node layers) {
  for (Node e = layers.At(1); e; e = e.Next()) {
    if (!e.IsList()) continue;
    LAYER_ENTRY entry;
    Node num = e.At(0);
    entry.file_id = Int(num, "layers");
    Node nm = num.Next();
    entry.canonical = std::string(Atom(nm, "layers"));
    entry.id = detail::CanonicalLayer(entry.canonical);
    if (entry.id == UNDEFINED_LAYER) Fail(e, "unknown layer " + Quote(entry.canonical));
    // From here the entry holds the LayerName form, while nm still has the file's spelling. Both
    // become keys below, so items may use either.
    entry.canonical = LayerName(entry.id);
    Node ty = nm.Next();
    if (ty && ty.IsAtom()) {
      entry.type = std::string(ty.Text());
      Node un = ty.Next();
      if (un && un.IsAtom()) entry.user_name = std::string(un.Text());
    }
    b_.enabled_.set(entry.id);
    layer_names_[std::string(nm.Text())] = entry.id;
    layer_names_[entry.canonical] = entry.id;
    b_.layer_entries_.push_back(std::move(entry));
  }
  // User names wait for a second pass and go in with emplace, so they cannot displace a name taken
  // from the rows above. If F.Cu has the user name "B.Cu" and B.Cu is also in the table, "B.Cu"
  // still finds B.Cu.
  for (const auto& e : b_.layer_entries_) {
    if (!e.user_name.empty()) layer_names_.emplace(e.user_name, e.id);
  }
  b_.settings_.copper_count_ = static_cast<int>(b_.enabled_.CuStack().size());
}

void BoardBuilder::Build(const sexpr::Document& doc) {
  Node root = doc.Root();
  ParseHeader(root);
  // Net 0 must exist before items are read: NetOf and NetByName hand out a pointer to its name for
  // items without a net.
  b_.nets_[0] = NETINFO_ITEM{0, ""};
  Node layers = root.Child("layers");
  if (!layers) Fail(root, "board without (layers ...)");
  ParseLayersTable(layers);
  if (Node g = root.Child("general")) {
    if (Node th = g.Child("thickness")) b_.settings_.thickness_ = Mm(th.At(1), "thickness");
  }
  if (Node tb = root.Child("title_block")) ParseTitleBlock(tb);
  // Net table first, so items find their names whatever their order.
  ParseNetTable(root);
  for (Node c = root.At(1); c; c = c.Next()) {
    if (c.IsList()) ParseBoardItem(c);
  }
  // Comes last because it works on the items the walk above has loaded.
  ResolveFlashing();
}

// What the file is and which KiCad wrote it; older formats are refused.
void BoardBuilder::ParseHeader(Node root) {
  if (root.Head() != "kicad_pcb") {
    throw Error("Unsupported board file " + DisplayName() + ": not a KiCad board (it begins with (" +
                std::string(root.Head().substr(0, 40)) + ").");
  }
  Node ver = root.Child("version");
  if (!ver) {
    throw Error("Unsupported board file " + DisplayName() +
                ": it has no format version; KiCad 5 or older boards must be opened and saved in KiCad 6 or later.");
  }
  const double vnum = Number(ver.At(1), "version");
  // The range test comes before the cast because converting a double that does not fit an int is
  // undefined. Values outside it become 0 and are refused below, as is 20171130, which is less
  // than 20210101.
  b_.version_ = vnum > 0 && vnum < 1e9 ? static_cast<int>(vnum) : 0;
  if (b_.version_ < 20210101) {
    throw Error("Unsupported board file " + DisplayName() + ": format version " +
                std::string(ver.AtomAt(1)) +
                " is from KiCad 5 or older; open and save it in KiCad 6 or later.");
  }
  if (Node g = root.Child("generator")) b_.generator_ = std::string(g.AtomAt(1));
  if (Node g = root.Child("generator_version")) b_.gen_version_ = std::string(g.AtomAt(1));
}

void BoardBuilder::ParseTitleBlock(Node tb) {
  for (Node c : tb) {
    if (!c.IsList()) continue;
    std::string key(c.Head());
    Node v = c.At(1);
    // Numbered comments get one key each: (comment 1 "Draft") is stored as "comment 1" with the
    // value "Draft". Without the number in the key, a later comment would overwrite an earlier
    // one.
    if (key == "comment" && v) {
      key = "comment " + std::string(v.Text());
      v = v.Next();
    }
    if (v && v.IsAtom()) b_.title_block_[key] = std::string(v.Text());
  }
}

void BoardBuilder::ParseNetTable(Node root) {
  for (Node c = root.At(1); c; c = c.Next()) {
    if (!c.Is("net")) continue;
    const int code = Int(c.At(1), "net");
    const std::string name(c.At(2) ? Atom(c.At(2), "net") : std::string_view());
    b_.nets_[code] = NETINFO_ITEM{code, name};
    // When two codes share a name, emplace keeps the first code for lookups by name, though both
    // stay in nets_. Unnamed nets are left out of the index.
    if (!name.empty()) net_by_name_.emplace(name, code);
  }
}

// Dispatches on the list's head. Heads with no branch here are passed over without an error,
// including the sections Build has already read. The null arguments mark an item that belongs to
// no footprint and needs no transform.
void BoardBuilder::ParseBoardItem(Node c) {
  const std::string_view h = c.Head();
  if (h == "segment" || h == "arc") {
    ParseTrack(c);
  } else if (h == "via") {
    ParseVia(c);
  } else if (h == "footprint" || h == "module") {
    ParseFootprint(c);
  } else if (h == "zone") {
    ParseZone(c, nullptr, nullptr);
  } else if (h == "gr_text") {
    b_.drawings_.push_back(ParseText(c, nullptr, nullptr, 1));
  } else if (h == "gr_text_box") {
    b_.drawings_.push_back(ParseTextBox(c, nullptr, nullptr));
  } else if (h == "dimension") {
    ParseDimension(c);
  } else if (h == "property") {
    // Properties are kept as a list of pairs, so file order and repeated names survive.
    b_.impl_->text_vars.emplace_back(std::string(c.AtomAt(1)), std::string(c.AtomAt(2)));
  } else if (h.size() > 3 && h.substr(0, 3) == "gr_") {
    const std::string_view kind = h.substr(3);
    if (kind == "line" || kind == "rect" || kind == "circle" || kind == "arc" ||
        kind == "poly" || kind == "curve") {
      b_.drawings_.push_back(ParseShape(c, nullptr, nullptr, kind));
    }
  }
}
}  // namespace kicad
