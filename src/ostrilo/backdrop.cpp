/*
 * Turns a KiCad board into a flat list of context items in metres: first the board's own drawings,
 * then for each footprint an envelope box, its graphics and a mark for its visible reference text.
 * A single Extraction object walks the board once and appends to one shared list, so list order
 * follows walk order. Reader failures are caught around small steps, which costs the failing item
 * and not the whole list.
 */
#include "ostrilo/backdrop.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "kicad/pcbnew.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo {

namespace {

// Runs `step`; a failure of the KiCad reader (or a logic slip of its data)
// skips the step and answers false. Geometry failures are ours: they pass.
template <class Step>
bool guarded(Step&& step) {
    try {
        step();
        return true;
    } catch (const Error&) {
        // This handler must stay ahead of the ones below: an Error that also derived from a type
        // they catch would otherwise be swallowed as a skipped step.
        throw;
    } catch (const kicad::Error&) {
        return false;
    } catch (const std::logic_error&) {
        return false;
    }
}

// Good for one run, since run() moves the list out. The board and the converter are held by
// reference and must outlive the object.
class Extraction {
public:
    Extraction(const kicad::BOARD& board, int error_iu, const PolygonConverter& convert)
        : board_(board), error_iu_(error_iu), convert_(convert) {}

    std::vector<ContextItem> run() {
        for (const kicad::BOARD_ITEM* item : board_.GetDrawings()) {
            guarded([&] {
                // The Edge_Cuts test applies to board-level drawings only; footprint graphics
                // reach drawing() without it. It sits inside the guard because reading the layer
                // may itself fail.
                if (item->GetLayer() != kicad::Edge_Cuts) drawing(*item, "");
            });
        }
        for (const kicad::FOOTPRINT* footprint : board_.GetFootprints()) guarded([&] { add_footprint(*footprint); });
        return std::move(items_);
    }

private:
    static std::string identity(const kicad::BOARD_ITEM& item) { return item.m_Uuid.AsString(); }
    std::string name(int layer) const { return board_.GetLayerName(layer); }

    // The item's outline; absent when the item offers no transform.
    Geom geometry(const kicad::BOARD_ITEM& item) const {
        kicad::SHAPE_POLY_SET set;
        if (const auto* text = dynamic_cast<const kicad::PCB_TEXT*>(&item)) {
            text->TransformTextToPolySet(set, 0, error_iu_, kicad::ERROR_INSIDE);
        } else if (const auto* shape = dynamic_cast<const kicad::PCB_SHAPE*>(&item)) {
            shape->TransformShapeToPolygon(set, shape->GetLayer(), 0, error_iu_, kicad::ERROR_INSIDE);
        } else {
            return Geom();
        }
        return convert_(set);
    }

    void drawing(const kicad::BOARD_ITEM& item, const std::string& reference) {
        // Each drawing has its own guard, so one unreadable graphic does not end its footprint's
        // loop. The item is appended last, so a failure leaves no half-filled entry.
        guarded([&] {
            const auto* text = dynamic_cast<const kicad::PCB_TEXT*>(&item);
            if (text != nullptr && !text->IsVisible()) return;
            const int layer = item.GetLayer();
            Geom shape = geometry(item);
            if (shape.null() || shape.empty()) return;
            std::string label = text != nullptr ? text->GetShownText(false) : std::string();
            ContextItem out;
            out.id = identity(item);
            // Text decides first: a footprint text with a non-empty label is "silk", while a
            // footprint shape, having no label, is "component".
            out.kind = !label.empty() ? "silk" : (!reference.empty() ? "component" : "drawing");
            out.layer = layer;
            out.layer_name = name(layer);
            out.geometry = std::move(shape);
            out.reference = reference;
            out.label = std::move(label);
            items_.push_back(std::move(out));
        });
    }

    void add_footprint(const kicad::FOOTPRINT& footprint) {
        const std::string reference = footprint.GetReference();
        const kicad::BOX2I box = footprint.GetBoundingBox(false);
        const kicad::VECTOR2I a = box.GetOrigin();
        const kicad::VECTOR2I b = box.GetEnd();
        ContextItem envelope;
        envelope.id = identity(footprint);
        envelope.kind = "component";
        envelope.layer = footprint.GetLayer();
        envelope.layer_name = name(footprint.GetLayer());
        // Board units are nanometres, hence 1e-9. Sorting the corners keeps the box upright: x
        // corners 5000000 and 2000000 give 0.002 to 0.005 m.
        envelope.geometry = make_box(static_cast<double>(std::min(a.x, b.x)) * 1e-9,
                                     static_cast<double>(std::min(a.y, b.y)) * 1e-9,
                                     static_cast<double>(std::max(a.x, b.x)) * 1e-9,
                                     static_cast<double>(std::max(a.y, b.y)) * 1e-9);
        envelope.reference = reference;
        envelope.label = footprint.GetValue();
        envelope.metadata["envelope"] = true;
        // Appended before the graphics and the reference are read, so a later failure in this
        // footprint still leaves its envelope in the list.
        items_.push_back(std::move(envelope));

        for (const kicad::BOARD_ITEM* graphic : footprint.GraphicalItems()) drawing(*graphic, reference);

        const kicad::PCB_TEXT& field = footprint.Reference();
        if (!field.IsVisible()) return;
        const kicad::VECTOR2I position = field.GetPosition();
        const double x = static_cast<double>(position.x) * 1e-9;
        const double y = static_cast<double>(position.y) * 1e-9;
        Geom shape;
        // A reader failure here leaves the shape absent, so the next line substitutes a disc at
        // the text position and the visible reference still gets its mark.
        guarded([&] { shape = geometry(field); });
        if (shape.null() || shape.empty()) shape = buffer(make_point(x, y), REFERENCE_MARK_RADIUS_M, 16);
        ContextItem mark;
        mark.id = identity(field);
        mark.kind = "reference";
        mark.layer = field.GetLayer();
        mark.layer_name = name(field.GetLayer());
        mark.geometry = std::move(shape);
        mark.reference = reference;
        mark.label = reference;
        mark.metadata["x"] = x;
        mark.metadata["y"] = y;
        mark.metadata["angle"] = static_cast<double>(field.GetTextAngleDegrees());
        mark.metadata["height"] = static_cast<double>(field.GetTextHeight()) * 1e-9;
        items_.push_back(std::move(mark));
    }

    const kicad::BOARD& board_;
    int error_iu_;
    const PolygonConverter& convert_;
    std::vector<ContextItem> items_;
};

}  // namespace

std::vector<ContextItem> extract_context(const kicad::BOARD& board, int error_iu,
                                         const PolygonConverter& polygon_converter) {
    return Extraction(board, error_iu, polygon_converter).run();
}

}  // namespace ostrilo
