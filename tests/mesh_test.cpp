// Copper meshing on hand-built boards: pieces against a brute-force cut,
// strip and barrel resistances against their closed forms, contact weights,
// the failure sentences, and the set-up-dependent contact sentences.
#include <gtest/gtest.h>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "ostrilo/intake.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/unions.hpp"
#include "ostrilo/model.hpp"
#include "ostrilo/mesh/barrels.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/circuit.hpp"

namespace ostrilo {
namespace {

constexpr double MM = 1e-3;
constexpr double T35 = 35e-6;

Geom box_mm(double x0, double y0, double x1, double y1) { return make_box(x0 * MM, y0 * MM, x1 * MM, y1 * MM); }

Geom disc_mm(double x, double y, double r) { return buffer(make_point(x * MM, y * MM), r * MM, 24); }

// Drill holes of radius 0.15 mm on a grid of `across` by `down` from (1, 1) mm,
// their centres put in `centres`.
std::vector<Geom> hole_grid(int across, int down, double pitch_x, double pitch_y, std::vector<Pt>& centres) {
    std::vector<Geom> holes;
    for (int i = 0; i < across; ++i)
        for (int j = 0; j < down; ++j) {
            centres.push_back(Pt{1.0 + pitch_x * i, 1.0 + pitch_y * j});
            holes.push_back(disc_mm(centres.back().x, centres.back().y, 0.15));
        }
    return holes;
}

struct BoardBuilder {
    BoardData board;
    BoardBuilder() {
        board.layers = {Layer{0, "F.Cu", T35, 0.0175 * MM}, Layer{31, "B.Cu", T35, 1.5625 * MM}};
    }
    CopperItem& add(const std::string& id, const std::string& kind, const Geom& polygon, int layer = 0,
                    const std::string& net = "GND") {
        CopperItem item;
        item.id = id;
        item.kind = copper_kind_of(kind);
        item.net = net;
        item.layer = layer;
        item.polygon = polygon;
        board.items.push_back(item);
        return board.items.back();
    }
    // A straight track along x (or y) with its width recorded.
    CopperItem& track(const std::string& id, const Geom& polygon, double width, int layer = 0) {
        CopperItem& t = add(id, "track", polygon, layer);
        t.metadata["width"] = width;
        return t;
    }
    Contact& contact(const std::string& id, const std::string& label, double x_mm, double y_mm,
                     std::vector<int> layers, std::vector<std::string> items, const std::string& net = "GND") {
        Contact c;
        c.id = id;
        c.label = label;
        c.net = net;
        c.x = x_mm * MM;
        c.y = y_mm * MM;
        c.layers = std::move(layers);
        c.item_ids = std::move(items);
        board.contacts.push_back(c);
        return board.contacts.back();
    }
};

SimulationConfig gnd_config(double mesh = 0.5 * MM) {
    SimulationConfig c;
    c.power_net = "GND";
    c.return_net = "VCC";
    c.mesh_size = mesh;
    Source source;
    source.name = "S1";
    source.contact = "unused-source";
    c.sources = {source};
    return c;
}

std::map<int, double> area_by_layer(const Network& n) {
    std::map<int, double> out;
    for (const auto& c : n.cells) out[c.layer] += c.polygon.area();
    return out;
}

// Resistance between two node sets held at 1 V and 0 V (each set an
// equipotential), from the branch conductances.
double resistance_between(const Network& n, const std::set<std::int64_t>& high, const std::set<std::int64_t>& low) {
    const auto N = static_cast<std::int64_t>(n.node_count());
    std::vector<std::int64_t> free_index(static_cast<std::size_t>(N), -1);
    std::int64_t f = 0;
    for (std::int64_t i = 0; i < N; ++i)
        if (!high.count(i) && !low.count(i)) free_index[static_cast<std::size_t>(i)] = f++;
    auto fixed = [&](std::int64_t i) { return high.count(i) ? 1.0 : 0.0; };
    std::vector<Eigen::Triplet<double>> t;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(f);
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        std::int64_t a = n.edges(e, 0), b = n.edges(e, 1);
        double g = 1.0 / n.resistance[e];
        std::int64_t fa = free_index[static_cast<std::size_t>(a)], fb = free_index[static_cast<std::size_t>(b)];
        if (fa >= 0) t.emplace_back(fa, fa, g);
        if (fb >= 0) t.emplace_back(fb, fb, g);
        if (fa >= 0 && fb >= 0) {
            t.emplace_back(fa, fb, -g);
            t.emplace_back(fb, fa, -g);
        } else if (fa >= 0) {
            rhs[fa] += g * fixed(b);
        } else if (fb >= 0) {
            rhs[fb] += g * fixed(a);
        }
    }
    Eigen::VectorXd v(N);
    if (f > 0) {
        Eigen::SparseMatrix<double> G(f, f);
        G.setFromTriplets(t.begin(), t.end());
        Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(G);
        Eigen::VectorXd x = solver.solve(rhs);
        for (std::int64_t i = 0; i < N; ++i)
            v[i] = free_index[static_cast<std::size_t>(i)] >= 0 ? x[free_index[static_cast<std::size_t>(i)]] : fixed(i);
    } else {
        for (std::int64_t i = 0; i < N; ++i) v[i] = fixed(i);
    }
    double current = 0.0;
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        std::int64_t a = n.edges(e, 0), b = n.edges(e, 1);
        double i_ab = (v[a] - v[b]) / n.resistance[e];
        if (high.count(a) && !high.count(b)) current += i_ab;
        if (high.count(b) && !high.count(a)) current -= i_ab;
    }
    return 1.0 / current;
}

// Nodes whose centre lies within `tol` of x (or of y when along_y).
std::set<std::int64_t> column_at(const Network& n, double coordinate, bool along_y = false, double tol = 1e-9) {
    std::set<std::int64_t> out;
    for (std::size_t i = 0; i < n.cells.size(); ++i) {
        double c = along_y ? n.cells[i].y : n.cells[i].x;
        if (std::abs(c - coordinate) < tol) out.insert(static_cast<std::int64_t>(i));
    }
    return out;
}

double rho20() { return resistivity(20.0); }

Load load_on(const std::string& name, const std::string& contact) {
    Load l;
    l.name = name;
    l.contact = contact;
    return l;
}

// --- grid pieces ---------------------------------------------------------------------

TEST(IndexRange, GridLinesWithinTheGuardCountAsOnTheLine) {
    struct Case {
        double low, high;
        std::int64_t begin, end;
    };
    const double s = 0.25;
    for (const Case& c : {Case{0, 2 * s, 0, 2}, Case{2 * s, 2 * s, 2, 2}, Case{2 * s - 5e-11 * s, 3 * s + 5e-11 * s, 2, 3},
                          Case{0.5 * s, 0.6 * s, 0, 1}, Case{-1.5 * s, -0.5 * s, -2, 0}}) {
        IndexRange r = index_range(c.low, c.high, 0.0, s);
        EXPECT_EQ(r.begin, c.begin) << c.low << " " << c.high;
        if (c.end > c.begin) {
            EXPECT_EQ(r.end, c.end) << c.low << " " << c.high;
        } else {
            EXPECT_TRUE(r.empty());
        }
    }
}

// Every piece against the definition: the copper intersected with each grid
// square of its envelope, one polygon at a time.
TEST(UniformFragments, PiecesMatchTheCopperCutSquareBySquare) {
    const double m = 0.5 * MM;
    struct Case {
        const char* name;
        Geom copper;
    };
    std::vector<Case> cases = {
        {"aligned square", box_mm(1, 1, 3, 3)},
        {"offset square", box_mm(0.13, 0.37, 4.71, 2.29)},
        {"disc", disc_mm(2.1, 1.7, 1.3)},
        {"plane with holes", difference(box_mm(0, 0, 8, 6), unary_union(std::vector<Geom>{
                                                                disc_mm(2, 2, 0.4), disc_mm(5.25, 3.0, 0.9),
                                                                box_mm(6.1, 0.2, 6.3, 5.8), box_mm(1, 4, 1.5, 4.5)}))},
        {"U shape", difference(box_mm(0, 0, 3, 3), box_mm(1.1, 0.6, 1.4, 3.5))},
        {"diagonal strip", make_polygon({{0, 0}, {0.2 * MM, 0}, {5 * MM, 4.8 * MM}, {5 * MM, 5 * MM}, {4.8 * MM, 5 * MM}})},
        {"two polygons in one square", make_collection({box_mm(0.1, 0.1, 0.2, 0.4), box_mm(0.3, 0.1, 0.45, 0.4)})},
        {"grid-aligned hole and notch", difference(box_mm(0, 0, 4, 3), make_collection({box_mm(1, 1, 2, 2), box_mm(3, 0, 3.5, 1.5)}))},
        {"hole inside one square", difference(box_mm(0, 0, 1.5, 1.5), box_mm(0.6, 0.6, 0.9, 0.9))},
        // Drill holes whose rim reaches a grid line at one vertex: a row cut
        // through them touches itself there.
        {"hole grazing a grid line from below", difference(box_mm(0, 0, 3, 2), make_polygon({
             {1.25 * MM, 0.8 * MM}, {1.5 * MM, 1.0 * MM}, {1.75 * MM, 0.8 * MM}, {1.5 * MM, 0.6 * MM}}))},
        {"hole grazing two grid lines", difference(box_mm(0, 0, 3, 2), make_polygon({
             {1.2 * MM, 0.75 * MM}, {1.5 * MM, 1.0 * MM}, {1.8 * MM, 0.75 * MM}, {1.5 * MM, 0.5 * MM}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bounds b = c.copper.bounds();
        double ox = std::floor(b.xmin / m) * m, oy = std::floor(b.ymin / m) * m;
        std::map<std::pair<std::int64_t, std::int64_t>, double> got, want;
        std::map<std::pair<std::int64_t, std::int64_t>, int> pieces;
        UniformFragments source(c.copper, ox, oy, m);
        Fragment f;
        std::int64_t last_row = std::numeric_limits<std::int64_t>::min();
        std::size_t polygons = polygons_of(c.copper).size();
        while (source.next(f)) {
            ASSERT_EQ(f.piece.type_id(), GEOS_POLYGON);
            if (polygons == 1) {
                EXPECT_GE(f.iy, last_row) << "rows come upwards";
                last_row = f.iy;
            }
            Geom square = make_box(ox + f.ix * m, oy + f.iy * m, ox + (f.ix + 1) * m, oy + (f.iy + 1) * m);
            EXPECT_TRUE(covers(buffer(square, 1e-12), f.piece)) << f.ix << "," << f.iy;
            if (f.whole) {
                // Its lattice square itself, to the bit: its envelope (told
                // without its GEOS geometry) and its bytes.
                EXPECT_TRUE(f.piece.bounds() == square.bounds()) << f.ix << "," << f.iy;
                EXPECT_EQ(f.piece.wkb(), square.wkb()) << f.ix << "," << f.iy;
                EXPECT_NEAR(f.piece.area(), m * m, m * m * 1e-12);
            }
            got[{f.ix, f.iy}] += f.piece.area();
            pieces[{f.ix, f.iy}] += 1;
        }
        for (const Geom& p : polygons_of(c.copper)) {
            Bounds pb = p.bounds();
            IndexRange cols = index_range(pb.xmin, pb.xmax, ox, m), rows = index_range(pb.ymin, pb.ymax, oy, m);
            for (std::int64_t iy = rows.begin; iy < rows.end; ++iy)
                for (std::int64_t ix = cols.begin; ix < cols.end; ++ix) {
                    double a = intersection(p, make_box(ox + ix * m, oy + iy * m, ox + (ix + 1) * m, oy + (iy + 1) * m)).area();
                    if (a > 0) want[{ix, iy}] += a;
                }
        }
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [key, area] : want) {
            ASSERT_TRUE(got.count(key)) << key.first << "," << key.second;
            EXPECT_NEAR(got[key], area, m * m * 1e-9) << key.first << "," << key.second;
        }
        if (std::string(c.name) == "two polygons in one square") {
            EXPECT_EQ(pieces[std::make_pair(std::int64_t{0}, std::int64_t{0})], 2);
        }
        if (std::string(c.name) == "U shape") {
            // Both arms of the U reach one square of the top row, strip by strip.
            EXPECT_EQ(pieces[std::make_pair(std::int64_t{2}, std::int64_t{5})], 2);
        }
    }
}

TEST(UniformFragments, AlignedSquareGivesItsFourWholeSquaresInOrder) {
    const double m = 0.5 * MM;
    UniformFragments source(box_mm(1, 1, 2, 2), 0.0, 0.0, m);
    std::vector<std::pair<std::int64_t, std::int64_t>> keys;
    Fragment f;
    while (source.next(f)) {
        EXPECT_TRUE(f.whole);
        keys.emplace_back(f.ix, f.iy);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {3, 2}, {2, 3}, {3, 3}}));
}

TEST(UniformFragments, SetCancelTokenStopsAtTheFirstRow) {
    CancelEvent stop;
    stop.set();
    UniformFragments empty(make_empty_polygon(), 0, 0, 0.5 * MM, stop);
    Fragment f;
    EXPECT_FALSE(empty.next(f));
    UniformFragments source(box_mm(0, 0, 1, 1), 0, 0, 0.5 * MM, stop);
    EXPECT_THROW(source.next(f), AnalysisCancelled);
}

// Spans of rows, cut one after another, give the pieces of one pass over the
// whole copper in the same order: a drilled plane large enough to be cut in
// bands, beside small polygons cut row by row.
TEST(UniformFragments, SpansInOrderGiveThePiecesOfOnePass) {
    const double m = 0.1 * MM;
    std::vector<Geom> holes;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 7; ++j) holes.push_back(disc_mm(0.5 + 1.1 * i, 0.5 + 1.1 * j, 0.2));
    const Geom plane = difference(box_mm(0, 0, 10, 8), unary_union(holes));
    const Geom pads = unary_union(std::vector<Geom>{box_mm(11, 0.05, 11.9, 6.3), disc_mm(13, 2, 0.7), box_mm(11, 7, 14, 7.3)});
    struct Case {
        const char* name;
        Geom copper;
    };
    for (const Case& c : {Case{"drilled plane", plane}, Case{"small polygons", pads},
                          Case{"both", unary_union(std::vector<Geom>{plane, pads})}}) {
        SCOPED_TRACE(c.name);
        auto describe = [](const Fragment& f) {
            return std::to_string(f.ix) + "," + std::to_string(f.iy) + (f.whole ? " whole " : " cut ") + f.piece.wkb();
        };
        std::vector<std::string> whole_pass, by_spans;
        UniformFragments pass(c.copper, 0.0, 0.0, m);
        Fragment f;
        while (pass.next(f)) whole_pass.push_back(describe(f));
        const std::vector<UniformSpan> spans = uniform_spans(c.copper, 0.0, m);
        EXPECT_GT(spans.size(), 2u);
        for (const UniformSpan& span : spans) {
            UniformFragments part(c.copper, 0.0, 0.0, m, span);
            while (part.next(f)) by_spans.push_back(describe(f));
        }
        EXPECT_GT(whole_pass.size(), 500u);
        EXPECT_TRUE(by_spans == whole_pass) << by_spans.size() << " pieces by spans, " << whole_pass.size() << " in one pass";
    }
}

// --- cells and branches -----------------------------------------------------------------

// Layers are unioned, spans of rows cut, faces joined and the network's
// arrays filled on several threads, and joined in board order: the network
// is the same node for node and branch for branch whatever the number of
// threads. Two drilled planes with lands and barrels,
// and a narrow track that refines the pitch so each layer has several spans.
TEST(BuildNetwork, SameNetworkWhateverTheNumberOfThreads) {
    BoardBuilder b;
    std::vector<Pt> centres;
    const std::vector<Geom> holes = hole_grid(7, 5, 1.3, 1.4, centres);
    const Geom plane = difference(box_mm(0, 0, 10, 8), unary_union(holes));
    for (int layer : {0, 31}) {
        b.add("plane:" + std::to_string(layer), "zone", plane, layer);
        for (std::size_t k = 0; k < centres.size(); ++k) {
            const std::string id = std::string("v").append(std::to_string(k));
            b.add(id + ":" + std::to_string(layer), "via",
                  difference(disc_mm(centres[k].x, centres[k].y, 0.3), disc_mm(centres[k].x, centres[k].y, 0.15)), layer);
        }
    }
    b.track("t1:0", box_mm(10, 3.85, 14, 4.15), 0.3 * MM);
    for (std::size_t k = 0; k < centres.size(); ++k) {
        Via v;
        v.id = "v" + std::to_string(k);
        v.net = "GND";
        v.x = centres[k].x * MM;
        v.y = centres[k].y * MM;
        v.diameter = 0.6 * MM;
        v.drill = 0.3 * MM;
        v.layers = {0, 31};
        b.board.vias.push_back(v);
        b.contact(v.id, v.id, centres[k].x, centres[k].y, {0, 31}, {v.id + ":0", v.id + ":31"}).kind = "via";
    }
    auto run = [&](unsigned threads) { return build_network(b.board, gnd_config(0.25 * MM), {}, {}, {}, threads); };
    const Network one = run(1);
    ASSERT_GT(one.node_count(), 10000u);
    for (unsigned threads : {2u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Network n = run(threads);
        ASSERT_EQ(n.node_count(), one.node_count());
        for (std::size_t i = 0; i < n.cells.size(); ++i) {
            const Cell& a = one.cells[i];
            const Cell& c = n.cells[i];
            ASSERT_TRUE(c.polygon == a.polygon && c.layer == a.layer && c.x == a.x && c.y == a.y &&
                        c.thickness == a.thickness && c.item_ids == a.item_ids && c.net == a.net)
                << "cell " << i;
        }
        ASSERT_EQ(n.branch_count(), one.branch_count());
        EXPECT_TRUE((n.edges.array() == one.edges.array()).all());
        EXPECT_TRUE(n.resistance == one.resistance);
        EXPECT_TRUE(n.area == one.area);
        EXPECT_TRUE(n.length == one.length);
        EXPECT_EQ(n.kinds, one.kinds);
        EXPECT_EQ(n.item_ids, one.item_ids);
        EXPECT_EQ(n.contact_nodes, one.contact_nodes);
        EXPECT_EQ(n.contact_weights, one.contact_weights);
        EXPECT_EQ(n.spread_ends, one.spread_ends);
        EXPECT_EQ(n.warnings, one.warnings);
    }
}

// The pieces of copper the branches join are labelled by their lowest node
// whatever order the branches are joined in and however many threads join
// them: pieces interleaved node by node across the passes' runs, a chain
// whose branches come from its top end down, lone nodes among a few joined.
TEST(CopperPieces, LabelledByTheirLowestNodeOnAnyThreads) {
    using Edges = std::vector<std::array<std::uint32_t, 2>>;
    struct Case {
        const char* name;
        std::size_t count;
        Edges edges;
        std::function<std::int32_t(std::size_t)> label;
    };
    constexpr std::uint32_t N = 200000;
    Edges interleaved, chain;
    for (std::uint32_t k = 0; k + 3 < N; ++k) interleaved.push_back({(k * 7919u) % (N - 3) + 3, (k * 7919u) % (N - 3)});
    for (std::uint32_t i = N - 1; i > 0; --i) chain.push_back({i, i - 1});
    const std::vector<Case> cases = {
        {"three pieces interleaved, joined in a scattered order", N, interleaved,
         [](std::size_t i) { return static_cast<std::int32_t>(i % 3); }},
        {"a chain joined from its top end", N, chain, [](std::size_t) { return 0; }},
        {"lone nodes among a few joined", 10, Edges{{5, 9}, {9, 2}, {7, 7}},
         [](std::size_t i) { return static_cast<std::int32_t>(i == 5 || i == 9 ? 2 : i); }},
    };
    for (const auto& c : cases)
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            const std::vector<std::int32_t> pieces = meshing::copper_pieces(c.count, c.edges, threads, {});
            ASSERT_EQ(pieces.size(), c.count);
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(pieces[i], c.label(i)) << "node " << i;
        }
}

TEST(BuildNetwork, WholeSquaresOfAPlaneAreJoinedByRhoOverThickness) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 5, 4));
    std::vector<std::pair<std::string, double>> reports;
    Network n = build_network(b.board, gnd_config(), [&](const std::string& m, double f) { reports.emplace_back(m, f); });
    ASSERT_EQ(n.node_count(), 80u);
    ASSERT_EQ(n.branch_count(), 9u * 8 + 10 * 7);
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        EXPECT_NEAR(n.resistance[e], 4.925714e-4, 1e-10);
        EXPECT_NEAR(n.area[e], 0.5 * MM * T35, 1e-20);
        EXPECT_NEAR(n.length[e], 0.5 * MM, 1e-15);
        EXPECT_LT(n.edges(e, 0), n.edges(e, 1));
        EXPECT_EQ(n.item_ids[static_cast<std::size_t>(e)], "zone:0");
        const Cell& a = n.cells[static_cast<std::size_t>(n.edges(e, 0))];
        const Cell& c = n.cells[static_cast<std::size_t>(n.edges(e, 1))];
        if (n.kinds[static_cast<std::size_t>(e)] == "copper_x") {
            EXPECT_GT(c.x, a.x);
        } else {
            EXPECT_GT(c.y, a.y);
        }
    }
    EXPECT_EQ(reports.back().first, "Network: 80 nodes, 142 branches");
    EXPECT_EQ(reports.back().second, 0.65);
    EXPECT_EQ(reports.front().first, "Unioning F.Cu copper");
    EXPECT_EQ(reports.front().second, 0.04);
}

// The stage times come in the order the stages run, in the network and in the
// statistics of an ideal-ground solve and of each rail of a finite return.
// A plane's cells carry one copy of its id between them, not one each: the
// network of a whole net holds millions of cells.
TEST(BuildNetwork, CellsCutFromOneItemShareItsIdList) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 5, 4));
    const Network n = build_network(b.board, gnd_config());
    ASSERT_EQ(n.node_count(), 80u);
    std::set<const std::vector<std::string>*> lists;
    for (const Cell& c : n.cells) {
        EXPECT_EQ(c.item_ids, std::vector<std::string>{"zone:0"});
        lists.insert(&c.item_ids.list());
    }
    EXPECT_LE(lists.size(), 8u) << "fewer cells share a list than a row holds";
}

TEST(BuildNetwork, StageTimesKeepTheOrderOfTheStages) {
    const std::vector<std::string> stages = {"union_seconds", "clipping_and_identity_seconds", "graph_seconds",
                                             "contacts_and_vias_seconds"};
    BoardBuilder b;
    for (const char* net : {"VCC", "GND"}) {
        std::string n(net);
        b.add(n + ":zone", "zone", box_mm(0, 0, 4, 1), n == "VCC" ? 0 : 31, n);
        for (const char* end : {"A", "B"}) {
            std::string e(end);
            double x = e == "A" ? 0.0 : 3.0;
            b.add(n + e + ":0", "pad", box_mm(x, 0, x + 1, 1), n == "VCC" ? 0 : 31, n);
            b.contact(n + e, n + e, x + 0.5, 0.5, {n == "VCC" ? 0 : 31}, {n + e + ":0"}, n);
        }
    }
    SimulationConfig config = gnd_config();
    config.power_net = "VCC";
    config.return_net = "GND";
    config.sources[0].contact = "VCCA";
    config.sources[0].return_contact = "GNDA";
    config.loads = {load_on("L1", "VCCB")};
    config.loads[0].return_contact = "GNDB";
    auto keys = [](const Json& object) {
        std::vector<std::string> out;
        for (const auto& [key, value] : object.items()) out.push_back(key);
        return out;
    };
    Network n = build_network(b.board, config);
    std::vector<std::string> order;
    for (const auto& [key, seconds] : n.timings) order.push_back(key);
    EXPECT_EQ(order, stages);

    Results ideal = analyze(b.board, config);
    EXPECT_EQ(keys(ideal.stats["preprocessing"]), stages);
    config.ideal_ground = false;
    Results finite = analyze(b.board, config);
    const Json& rails = finite.stats["preprocessing"];
    EXPECT_EQ(keys(rails), (std::vector<std::string>{"VCC", "GND"}));
    for (const char* rail : {"VCC", "GND"}) EXPECT_EQ(keys(rails[rail]), stages) << rail;
}

TEST(BuildNetwork, ProgressCountsWithThousandsSeparators) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 25, 25));
    std::vector<std::string> messages;
    build_network(b.board, gnd_config(), [&](const std::string& m, double) { messages.push_back(m); });
    EXPECT_EQ(messages.back(), "Network: 2,500 nodes, 4,900 branches");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Meshing F.Cu: 2,048 nodes") , messages.end()) << "no batch report";
}

// Strip resistance between two equipotential columns: rho * d / (w * t).
TEST(BuildNetwork, StraightTracksMatchTheStripFormula) {
    struct Case {
        const char* name;
        double x0, y0, length, width;  // mm
        bool along_y;
        double tolerance;  // relative
    };
    const double w = 0.25;
    const double p = w / 3.0;
    for (const Case& c : {Case{"10 mm between end cells", 0, 0, 10 + p, w, false, 1e-9},
                          Case{"along y", 0, 0, 10 + p, w, true, 1e-9},
                          Case{"off the grid", 0.031, 0.017, 6, 0.4, false, 0.02}}) {
        SCOPED_TRACE(c.name);
        BoardBuilder b;
        Geom g = c.along_y ? box_mm(c.y0, c.x0, c.y0 + c.width, c.x0 + c.length)
                           : box_mm(c.x0, c.y0, c.x0 + c.length, c.y0 + c.width);
        b.track("t:0", g, c.width * MM);
        Network n = build_network(b.board, gnd_config());
        double first = 1e9, last = -1e9;
        for (const auto& cell : n.cells) {
            double v = c.along_y ? cell.y : cell.x;
            first = std::min(first, v);
            last = std::max(last, v);
        }
        double r = resistance_between(n, column_at(n, first, c.along_y), column_at(n, last, c.along_y));
        double expected = rho20() * (last - first) / (c.width * MM * T35);
        EXPECT_NEAR(r, expected, expected * c.tolerance);
        if (std::string(c.name) == "10 mm between end cells") {
            EXPECT_NEAR(last - first, 10 * MM, 1e-12);
            EXPECT_NEAR(r, 0.0197, 0.00005);
            EXPECT_NEAR(n.mesh_size, p * MM, 1e-15);
        }
    }
}

TEST(BuildNetwork, CellAreasAddUpToTheCopperOfEachLayer) {
    BoardBuilder b;
    b.add("zone:0", "zone", difference(box_mm(0.2, 0.1, 9.7, 7.3), disc_mm(4, 4, 1.1)));
    b.track("t1:0", box_mm(3.0, 2.0, 12.0, 2.6), 0.6 * MM);
    b.add("pad:0", "pad", disc_mm(11.5, 2.3, 0.7));
    b.add("zone:31", "zone", disc_mm(5, 5, 4.2), 31);
    b.add("other:0", "zone", box_mm(20, 20, 21, 21), 0, "VCC");
    Network n = build_network(b.board, gnd_config());
    auto areas = area_by_layer(n);
    Geom top = unary_union(std::vector<Geom>{b.board.items[0].polygon, b.board.items[1].polygon, b.board.items[2].polygon});
    EXPECT_NEAR(areas[0], top.area(), top.area() * 1e-9);
    EXPECT_NEAR(areas[31], b.board.items[3].polygon.area(), b.board.items[3].polygon.area() * 1e-9);
    // Cells carry exactly the items of their layer they overlap by more than
    // epsilon squared; a track cell over the zone carries both.
    const double eps2 = std::pow(n.mesh_size * 1e-9, 2);
    std::size_t both = 0;
    for (const auto& c : n.cells) {
        EXPECT_EQ(c.net, "GND");
        std::set<std::string> want;
        for (const auto& item : b.board.items)
            if (item.net == "GND" && item.layer == c.layer && intersection(c.polygon, item.polygon).area() > eps2)
                want.insert(item.id);
        EXPECT_EQ(std::set<std::string>(c.item_ids.begin(), c.item_ids.end()), want) << c.polygon.wkt(6);
        if (c.item_ids.size() == 2) ++both;
    }
    EXPECT_GT(both, 10u);
    // A branch between a track-only cell and a zone-only cell names both items.
    bool mixed = false;
    for (const auto& id : n.item_ids) mixed = mixed || id == "t1:0;zone:0";
    EXPECT_TRUE(mixed);
}

// Items whose envelopes reach squares their copper does not: a zone with a
// square hole holding a pad, and an L-shaped zone with a disc in its notch.
// Whole squares of the pad lie in the zone's envelope but in its hole, whole
// squares of the disc in the L's envelope but off its arms; each cell still
// carries exactly the items it overlaps.
TEST(BuildNetwork, CellsCarryOnlyTheItemsTheyOverlapWhereEnvelopesReachFurther) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Geom>> items;
    };
    const std::vector<Case> cases = {
        {"pad in a zone's hole",
         {{"ring:0", difference(box_mm(0, 0, 8, 8), box_mm(2, 2, 6, 6))}, {"fill:0", box_mm(2.25, 2.25, 5.75, 5.75)}}},
        {"pad filling a zone's hole",
         {{"ring:0", difference(box_mm(0, 0, 8, 8), box_mm(2, 2, 6, 6))}, {"fill:0", box_mm(1.5, 1.5, 6.5, 6.5)}}},
        {"disc in an L's notch",
         {{"ell:0", difference(box_mm(0, 0, 8, 8), box_mm(3, 3, 8, 8))}, {"disc:0", disc_mm(5.5, 5.5, 2.4)}}},
    };
    for (const Case& c : cases) {
        BoardBuilder b;
        for (const auto& [id, polygon] : c.items) b.add(id, "zone", polygon);
        Network n = build_network(b.board, gnd_config(0.5 * MM));
        const double eps2 = std::pow(n.mesh_size * 1e-9, 2);
        std::map<std::string, std::size_t> tagged;
        for (const auto& cell : n.cells) {
            std::set<std::string> want;
            for (const auto& item : b.board.items)
                if (intersection(cell.polygon, item.polygon).area() > eps2) want.insert(item.id);
            EXPECT_EQ(std::set<std::string>(cell.item_ids.begin(), cell.item_ids.end()), want)
                << c.name << ": " << cell.polygon.wkt(6);
            for (const auto& id : cell.item_ids) ++tagged[id];
        }
        for (const auto& [id, polygon] : c.items) EXPECT_GT(tagged[id], 0u) << c.name << ": " << id;
    }
}

// A layer's items are unioned group by group, a group being the items whose
// envelopes reach each other: separate lands, a chain of overlapping pads, and
// a disc whose envelope meets a pad's without touching it all come out as the
// copper of one union, piece for piece.
TEST(BuildNetwork, SeparateCopperIsUnionedGroupByGroup) {
    BoardBuilder b;
    b.add("a:0", "pad", box_mm(0, 0, 2, 1));
    b.add("b:0", "pad", box_mm(1.5, 0, 3.5, 1));
    b.add("c:0", "pad", box_mm(3, 0, 5, 1));
    for (int k = 0; k < 3; ++k) b.add("land" + std::to_string(k) + ":0", "via", disc_mm(10 + 4 * k, 10, 0.5));
    b.add("d:0", "pad", box_mm(0, 5, 1, 6));
    b.add("e:0", "pad", disc_mm(1.5, 6.5, 0.6));
    Network n = build_network(b.board, gnd_config(0.25 * MM));
    std::vector<Geom> all;
    for (const auto& item : b.board.items) all.push_back(item.polygon);
    const Geom copper = unary_union(all);
    EXPECT_NEAR(area_by_layer(n)[0], copper.area(), copper.area() * 1e-12);
    std::vector<std::size_t> parent(n.node_count());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::size_t pieces = parent.size();
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        const std::size_t x = find(static_cast<std::size_t>(n.edges(e, 0))), y = find(static_cast<std::size_t>(n.edges(e, 1)));
        if (x != y) {
            parent[std::max(x, y)] = std::min(x, y);
            --pieces;
        }
    }
    EXPECT_EQ(pieces, polygons_of(copper).size());
    EXPECT_EQ(pieces, 6u);
}

// Lands and pads inside a drilled plane: those the plane covers add nothing to
// the layer's copper, those sticking out of it (or into one of its holes) do;
// either way every cell carries exactly the items it overlaps. The plane has
// enough holes to be cut into local pieces for the covers test.
TEST(BuildNetwork, CoveredLandsAddNothingAndStillTagTheirCells) {
    std::vector<Geom> holes;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 5; ++j) holes.push_back(disc_mm(1.0 + 1.5 * i, 1.0 + 1.5 * j, 0.15));
    const Geom plane = difference(box_mm(0, 0, 9, 7.5), unary_union(holes));
    auto land = [](double x, double y, double outer) { return difference(disc_mm(x, y, outer), disc_mm(x, y, 0.15)); };
    BoardBuilder b;
    b.add("plane:0", "zone", plane);
    b.add("in:0", "via", land(1.0, 1.0, 0.3));         // on its hole, inside the plane
    b.add("grid:0", "via", land(2.5, 2.5, 0.3));       // same, in another local piece
    b.add("twin:0", "via", land(2.5, 2.5, 0.3));       // the same copper twice
    b.add("edge:0", "via", land(8.5, 7.0, 0.7));       // reaches past the plane's edge
    b.add("bite:0", "pad", disc_mm(4.05, 4.0, 0.3));   // fills part of a hole
    b.add("apart:0", "pad", box_mm(10, 1, 11, 2));      // no plane around it
    b.add("on:0", "pad", box_mm(5.6, 0.2, 6.2, 0.6));   // a plain pad on the plane
    Network n = build_network(b.board, gnd_config(0.5 * MM));
    std::vector<Geom> all;
    for (const auto& item : b.board.items) all.push_back(item.polygon);
    const double want = unary_union(all).area();
    EXPECT_NEAR(area_by_layer(n)[0], want, want * 1e-12);
    const double eps2 = std::pow(n.mesh_size * 1e-9, 2);
    std::map<std::string, std::size_t> tagged;
    for (const auto& c : n.cells) {
        std::set<std::string> items;
        for (const auto& item : b.board.items)
            if (intersection(c.polygon, item.polygon).area() > eps2) items.insert(item.id);
        EXPECT_EQ(std::set<std::string>(c.item_ids.begin(), c.item_ids.end()), items) << c.polygon.wkt(6);
        for (const auto& id : c.item_ids) ++tagged[id];
    }
    for (const char* id : {"in:0", "grid:0", "twin:0", "edge:0", "bite:0", "apart:0", "on:0"}) EXPECT_GT(tagged[id], 0u) << id;
}

// Which items another covers, told the same on any number of threads: a
// plane with enough holes to be tested through many local pieces, lands on
// its holes (covered), copper twice over off the plane (the first stays),
// and items that stick out of the plane or into a hole (kept).
TEST(CoveredItems, SameAnswerWhateverTheNumberOfThreads) {
    std::vector<Pt> centres;
    const std::vector<Geom> holes = hole_grid(14, 10, 1.5, 1.5, centres);
    auto land = [](double x, double y, double outer) { return difference(disc_mm(x, y, outer), disc_mm(x, y, 0.15)); };
    BoardBuilder b;
    std::vector<char> want;
    auto add = [&](const std::string& id, const char* kind, const Geom& polygon, bool covered) {
        b.add(id, kind, polygon);
        want.push_back(covered ? 1 : 0);
    };
    add("plane:0", "zone", difference(box_mm(0, 0, 21, 15), unary_union(holes)), false);
    for (std::size_t k = 0; k < centres.size(); ++k)
        add("v" + std::to_string(k) + ":0", "via", land(centres[k].x, centres[k].y, 0.3), true);
    add("twin_a:0", "pad", box_mm(23, 1, 24, 2), false);
    add("twin_b:0", "pad", box_mm(23, 1, 24, 2), true);
    add("edge:0", "via", land(20.5, 14.5, 0.7), false);
    add("bite:0", "pad", disc_mm(4.05, 4.0, 0.3), false);
    add("on:0", "pad", box_mm(5.6, 0.2, 6.2, 0.6), true);
    std::vector<const CopperItem*> items;
    for (const auto& item : b.board.items) items.push_back(&item);
    ASSERT_GT(items.size(), 128u);  // many runs of items to share out on every count
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::vector<char> covered = meshing::covered_items(items, threads);
        ASSERT_EQ(covered.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(covered[k], want[k]) << items[k]->id;
    }
}

// A barrel end spreads over its land cells by their overlap with the plated
// ring, and a pad contact over its cells by their overlap with the pad: the
// shares are those an overlay of each cell with the ring or pad gives, for
// rings and pads that the grid cuts in different ways.
TEST(Barrels, RingAndPadSharesAreTheOverlapOfEachCell) {
    struct Case {
        const char* name;
        double x, y;      // via centre, mm
        bool plane;       // a plane around the land on both layers
        double pitch;     // mm
    };
    for (const Case& c : {Case{"centre on a grid corner", 2.0, 2.0, true, 0.5}, Case{"centre on a grid line", 2.0, 2.25, true, 0.5},
                          Case{"ring reaching a grid line", 2.4, 2.1, true, 0.5},
                          Case{"drill inside a square reaching past the ring", 2.25, 2.25, true, 1.0},
                          Case{"land alone", 2.25, 2.25, false, 1.0},
                          Case{"fine grid: most cells wholly inside the ring or the drill", 2.03, 2.01, true, 0.05}}) {
        SCOPED_TRACE(c.name);
        const double land = 1.2, drill = 0.4;
        const Geom ring_copper = difference(disc_mm(c.x, c.y, land / 2), disc_mm(c.x, c.y, drill / 2));
        BoardBuilder b;
        for (int layer : {0, 31}) {
            if (c.plane) b.add("plane:" + std::to_string(layer), "zone", difference(box_mm(0, 0, 5, 5), disc_mm(c.x, c.y, drill / 2)), layer);
            b.add("v1:" + std::to_string(layer), "via", ring_copper, layer);
        }
        b.add("pad:0", "pad", box_mm(3.1, 0.3, 4.3, 1.1));
        if (!c.plane) b.add("strip:0", "zone", box_mm(1.0, 0.2, 4.5, 1.2));
        b.contact("pad", "R1.1", 3.7, 0.7, {0}, {"pad:0"});
        b.contact("v1", "v1", c.x, c.y, {0, 31}, {"v1:0", "v1:31"}).kind = "via";
        Via v;
        v.id = "v1";
        v.net = "GND";
        v.x = c.x * MM;
        v.y = c.y * MM;
        v.diameter = land * MM;
        v.drill = drill * MM;
        v.layers = {0, 31};
        b.board.vias.push_back(v);
        Network n = build_network(b.board, gnd_config(c.pitch * MM));

        auto expect_shares = [&](const ContactWeights& got, const Geom& shape) {
            double total = 0.0;
            for (const auto& [node, w] : got) total += intersection(n.cells[static_cast<std::size_t>(node)].polygon, shape).area();
            ASSERT_GT(got.size(), 1u);
            for (const auto& [node, w] : got) {
                const double want = intersection(n.cells[static_cast<std::size_t>(node)].polygon, shape).area() / total;
                EXPECT_NEAR(w, want, want * 1e-12) << node;
            }
        };
        expect_shares(n.contact_weights.at("pad"), b.board.items[c.plane ? 4 : 2].polygon);
        expect_shares(n.contact_weights.at("v1"), ring_copper);
        // The plated ring: land diameter to drill, 24 segments a quarter.
        const Geom plated = difference(buffer(make_point(c.x * MM, c.y * MM), land / 2 * MM, 24),
                                       buffer(make_point(c.x * MM, c.y * MM), drill / 2 * MM, 24));
        ASSERT_EQ(n.spread_ends.size(), 1u);
        for (const auto& end : n.spread_ends.begin()->second) expect_shares(end, plated);
    }
}

TEST(BuildNetwork, CutCellsJoinAlongTheirSharedFaceOnly) {
    // Two rectangles meeting across one grid line over 0.2 mm of its 0.5 mm.
    BoardBuilder b;
    b.add("a:0", "zone", box_mm(0.0, 0.0, 0.5, 0.5));
    b.add("b:0", "zone", box_mm(0.5, 0.3, 1.0, 0.8));
    // A third piece touching only at a corner makes no branch.
    b.add("c:0", "zone", box_mm(1.0, 0.8, 1.5, 1.4));
    Network n = build_network(b.board, gnd_config());
    std::vector<double> widths;
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e)
        if (n.kinds[static_cast<std::size_t>(e)] == "copper_x") widths.push_back(n.area[e] / T35);
    ASSERT_EQ(widths.size(), 1u);
    EXPECT_NEAR(widths[0], 0.2 * MM, 1e-15);
    std::set<std::int64_t> nodes_of_c;
    for (std::size_t i = 0; i < n.cells.size(); ++i)
        if (n.cells[i].item_ids == std::vector<std::string>{"c:0"}) nodes_of_c.insert(static_cast<std::int64_t>(i));
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        bool in_a = nodes_of_c.count(n.edges(e, 0)) > 0, in_b = nodes_of_c.count(n.edges(e, 1)) > 0;
        EXPECT_EQ(in_a, in_b) << "the corner-touching piece is isolated";
    }
}

// --- failures ----------------------------------------------------------------------------

TEST(BuildNetwork, RefusesBadCopperWithItsSentence) {
    struct Case {
        const char* name;
        std::function<void(BoardBuilder&, SimulationConfig&)> setup;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no copper", [](BoardBuilder& b, SimulationConfig&) { b.add("v:0", "zone", box_mm(0, 0, 1, 1), 0, "VCC"); },
         "No copper geometry found on net 'GND'."},
        {"stale zone", [](BoardBuilder& b, SimulationConfig&) {
             b.add("z:0", "zone", make_empty_polygon()).metadata["stale"] = true; },
         "Zone z:0 has stale or missing fill. Refill zones in KiCad, then read the board again."},
        // A refill may change a stale fill, even one that is empty now.
        {"stale zone filled to nothing", [](BoardBuilder& b, SimulationConfig&) {
             CopperItem& z = b.add("z:0", "zone", make_empty_polygon());
             z.metadata = {{"stale", true}, {"unfilled", true}, {FILLED_EMPTY_KEY, true}}; },
         "Zone z:0 has stale or missing fill. Refill zones in KiCad, then read the board again."},
        {"only a zone filled to nothing", [](BoardBuilder& b, SimulationConfig&) {
             b.add("z:0", "zone", make_empty_polygon()).metadata = {
                 {"stale", false}, {"unfilled", true}, {FILLED_EMPTY_KEY, true}}; },
         "No copper geometry found on net 'GND'."},
        {"absent geometry", [](BoardBuilder& b, SimulationConfig&) { b.add("p:0", "pad", Geom()).label = "J1.2"; },
         "Copper item J1.2 has no usable physical geometry."},
        {"empty zone", [](BoardBuilder& b, SimulationConfig&) { b.add("z:0", "zone", make_empty_polygon()); },
         "Copper item z:0 has no usable physical geometry."},
        {"invalid polygon", [](BoardBuilder& b, SimulationConfig&) {
             b.add("bow:0", "zone", make_polygon({{0, 0}, {MM, MM}, {MM, 0}, {0, MM}})); },
         "Invalid polygon in bow:0; repair the board geometry before solving."},
        {"unknown layers", [](BoardBuilder& b, SimulationConfig&) {
             b.add("a:40", "zone", box_mm(0, 0, 1, 1), 40);
             b.add("b:5", "zone", box_mm(0, 0, 1, 1), 5);
             b.add("c:40", "zone", box_mm(0, 0, 1, 1), 40); },
         "Copper references unknown layers: [5, 40]."},
        {"zero width", [](BoardBuilder& b, SimulationConfig&) { b.track("t:0", box_mm(0, 0, 1, 1), 0.0); },
         "Track t:0 width must be greater than zero."},
        {"estimate over the limit", [](BoardBuilder& b, SimulationConfig& c) {
             b.add("z:0", "zone", box_mm(0, 0, 6, 6));
             c.max_nodes = 143; },
         "Mesh needs at least 144 nodes at 0.5 mm; maximum is 143. Increase Maximum Nodes or analyze a smaller "
         "net. Track-width refinement cannot safely be disabled."},
        {"estimate beyond 64 bits", [](BoardBuilder& b, SimulationConfig& c) {
             b.add("z:0", "zone", box_mm(0, 0, 6, 6));
             c.mesh_size = 1e-13; },
         "Mesh needs at least 3,600,000,000,000,000,000,000 nodes at 1e-10 mm; maximum is 150,000. Increase "
         "Maximum Nodes or analyze a smaller net. Track-width refinement cannot safely be disabled."},
        {"cells over the limit", [](BoardBuilder& b, SimulationConfig& c) {
             // 387 x 387 squares of copper cut into 388 x 388 cells by the grid.
             b.add("z:0", "zone", box_mm(0.25, 0.25, 0.25 + 193.5, 0.25 + 193.5));
             c.max_nodes = 150000; },
         "Maximum node count 150,000 exceeded; mesh needs 150,544 nodes. Increase Maximum Nodes or select a "
         "smaller net."},
        {"set-up rule", [](BoardBuilder& b, SimulationConfig& c) {
             b.add("z:0", "zone", box_mm(0, 0, 1, 1));
             c.return_net = "GND"; },
         "Power and return nets must be different."},
        {"stack-up thickness zero", [](BoardBuilder& b, SimulationConfig&) {
             b.board.layers[0].thickness = 0.0;
             b.add("z:0", "zone", box_mm(0, 0, 1, 1)); },
         "F.Cu copper thickness must be greater than zero."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardBuilder b;
        SimulationConfig config = gnd_config();
        c.setup(b, config);
        try {
            build_network(b.board, config);
            ADD_FAILURE() << "no error";
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(BuildNetwork, WarningsDescribeTheMeshInOrderWithoutRepeats) {
    BoardBuilder b;
    b.board.warnings = {"Board note.", "Board note."};
    b.board.layers[0].thickness.reset();
    b.track("t:0", box_mm(0, 0, 4, 0.3), 0.3 * MM);
    b.add("far:0", "pad", make_empty_polygon()).metadata["outside_outline"] = true;
    b.track("stub:0", make_empty_polygon(), 0.4 * MM).metadata["inside_hole"] = true;
    b.add("hole:0", "via", make_empty_polygon()).metadata["inside_hole"] = true;
    Network n = build_network(b.board, gnd_config());
    EXPECT_EQ(n.warnings,
              (std::vector<std::string>{
                  "Board note.", "Ideal Ground: return copper voltage drop is omitted.",
                  "Pad/via terminal current is distributed by copper overlap area on the first available contact "
                  "layer; terminal voltage is the same area-weighted mean. Barrel-to-land spreading remains a local "
                  "contact approximation.",
                  "1 copper item of net 'GND' lies outside the board outline and is left out of the mesh.",
                  "2 copper items of net 'GND' lie wholly inside drilled holes and are left out of the mesh.",
                  "Mesh refined from 0.5 to 0.1 mm to resolve the narrowest track with at least three cells.",
                  "Rectangular cut cells approximate curved/oblique boundaries. Zone necks and contact crowding "
                  "require mesh-convergence checks.",
                  "ASSUMED F.Cu copper thickness: 35 um (manual setting)."}));
    EXPECT_NEAR(n.mesh_size, 0.1 * MM, 1e-15);

    BoardBuilder only_outside;
    only_outside.add("far:0", "pad", make_empty_polygon()).metadata["outside_outline"] = true;
    EXPECT_THROW(build_network(only_outside.board, gnd_config()), AnalysisError);
}

TEST(BuildNetwork, CancelledBeforeAnyWork) {
    BoardBuilder b;
    b.add("z:0", "zone", box_mm(0, 0, 1, 1));
    CancelEvent stop;
    stop.set();
    EXPECT_THROW(build_network(b.board, gnd_config(), {}, stop), AnalysisCancelled);
}

// --- contacts ---------------------------------------------------------------------------

TEST(Contacts, PadCurrentSpreadsByOverlapArea) {
    // An L-shaped pad over three squares of a zone by 1 : 1 : 2 of area.
    auto l_pad = [] {
        return make_polygon({{0.25 * MM, 0}, {0.75 * MM, 0}, {0.75 * MM, 0.5 * MM}, {1.0 * MM, 0.5 * MM},
                             {1.0 * MM, 1.0 * MM}, {0.5 * MM, 1.0 * MM}, {0.5 * MM, 0.5 * MM}, {0.25 * MM, 0.5 * MM}});
    };
    BoardBuilder top;
    top.add("zone:0", "zone", box_mm(0, 0, 3, 1.5));
    top.add("pad:0", "pad", l_pad());
    top.contact("pad", "R1.1", 0.6, 0.25, {31, 0}, {"pad:0"});
    Network t = build_network(top.board, gnd_config());
    const ContactWeights& tw = t.contact_weights.at("pad");
    ASSERT_EQ(tw.size(), 3u);
    EXPECT_NEAR(tw[0].second, 0.25, 1e-12);
    EXPECT_NEAR(tw[1].second, 0.25, 1e-12);
    EXPECT_NEAR(tw[2].second, 0.5, 1e-12);
    EXPECT_LT(tw[0].first, tw[1].first);
    EXPECT_LT(tw[1].first, tw[2].first);
    EXPECT_EQ(t.contact_weights.at("R1.1"), tw);
    // The terminal node lies under the pad position.
    const Cell& c = t.cells[static_cast<std::size_t>(t.contact_nodes.at("pad"))];
    EXPECT_TRUE(covers(c.polygon, make_point(0.6 * MM, 0.25 * MM)));

    // With copper on both layers the first layer of the contact's list is used alone.
    BoardBuilder both;
    both.add("zone:0", "zone", box_mm(0, 0, 3, 1.5));
    both.add("pad:0", "pad", l_pad());
    both.add("pad:31", "pad", box_mm(0.25, 0.0, 1.25, 0.5), 31);
    both.contact("pad", "R1.1", 0.6, 0.25, {31, 0}, {"pad:0", "pad:31"});
    Network n = build_network(both.board, gnd_config());
    const ContactWeights& w = n.contact_weights.at("pad");
    ASSERT_EQ(w.size(), 3u);
    for (const auto& [node, weight] : w) EXPECT_EQ(n.cells[static_cast<std::size_t>(node)].layer, 31);
    EXPECT_NEAR(w[1].second, 0.5, 1e-12);
    EXPECT_EQ(n.cells[static_cast<std::size_t>(n.contact_nodes.at("R1.1"))].layer, 31);
}

TEST(Contacts, PositionOffItsCopperTiesToTheNearestCellOfThePad) {
    BoardBuilder b;
    b.add("zone:0", "zone", difference(box_mm(0, 0, 4, 2), disc_mm(2.2, 1.0, 0.3)));
    // A ring pad around a drill: the contact position lies in the hole.
    b.add("ring:0", "pad", difference(disc_mm(2.2, 1.0, 0.6), disc_mm(2.2, 1.0, 0.3)));
    b.contact("ring", "J2.1", 2.2, 1.0, {0}, {"ring:0"});
    Network n = build_network(b.board, gnd_config());
    const Cell& c = n.cells[static_cast<std::size_t>(n.contact_nodes.at("ring"))];
    EXPECT_NE(std::find(c.item_ids.begin(), c.item_ids.end(), "ring:0"), c.item_ids.end());
    EXPECT_LT(distance(c.polygon, make_point(2.2 * MM, 1.0 * MM)), 0.3 * MM + 1e-12);
}

TEST(Contacts, UntiedContactsAreLeftOutSilently) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 2, 2));
    b.contact("elsewhere", "U1.1", 10, 10, {0}, {});           // point contact off the copper
    b.contact("no-layer", "U1.2", 1, 1, {31}, {"zone:0"});     // copper not on its layers
    b.contact("vcc", "U1.3", 1, 1, {0}, {}, "VCC");            // another net
    b.contact("point", "TP1", 1.1, 1.1, {0}, {});
    Network n = build_network(b.board, gnd_config());
    for (const char* key : {"elsewhere", "U1.1", "no-layer", "U1.2", "vcc", "U1.3"}) EXPECT_FALSE(n.contact_nodes.count(key)) << key;
    ASSERT_TRUE(n.contact_nodes.count("TP1"));
    EXPECT_EQ(n.contact_weights.at("TP1"), (ContactWeights{{n.contact_nodes.at("TP1"), 1.0}}));
}

TEST(Contacts, SharedLabelsStayReachableByIdAndFailOnlyWhenNamed) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 10, 2));
    b.add("mp1:0", "pad", box_mm(0, 0, 1, 1));
    b.add("mp2:0", "pad", box_mm(9, 0, 10, 1));
    b.add("tp:0", "pad", box_mm(4, 0, 5, 1));
    b.contact("mp1", "J1.MP", 0.5, 0.5, {0}, {"mp1:0"});
    b.contact("mp2", "J1.MP", 9.5, 0.5, {0}, {"mp2:0"});
    b.contact("tp", "TP1", 4.5, 0.5, {0}, {"tp:0"});
    b.contact("probe", "TP2", 4.6, 1.5, {0}, {});
    SimulationConfig config = gnd_config();
    Network n = build_network(b.board, config);
    EXPECT_TRUE(n.contact_nodes.count("mp1"));
    EXPECT_TRUE(n.contact_nodes.count("mp2"));
    EXPECT_FALSE(n.contact_nodes.count("J1.MP"));
    EXPECT_FALSE(n.contact_weights.count("J1.MP"));
    EXPECT_TRUE(contact_warnings(n, b.board, config).empty());

    // Named by a load: the mesher and the post-cache check both refuse it.
    SimulationConfig named = config;
    named.loads = {load_on("L1", "J1.MP")};
    const std::string sentence =
        "Ambiguous contact label 'J1.MP'; use uniquely numbered pads. Candidates: mp1 on F.Cu at (0.500, 0.500) mm; "
        "mp2 on F.Cu at (9.500, 0.500) mm.";
    try {
        build_network(b.board, named);
        ADD_FAILURE();
    } catch (const AnalysisError& e) {
        EXPECT_EQ(std::string(e.what()), sentence);
    }
    try {
        contact_warnings(n, b.board, named);
        ADD_FAILURE();
    } catch (const AnalysisError& e) {
        EXPECT_EQ(std::string(e.what()), sentence);
    }
    // Barrels are found beside the contacts, but a failing barrel is told
    // only after the contacts' labels, whatever the number of threads.
    {
        BoardData with_via = b.board;
        Via v;
        v.id = "v1";
        v.net = "GND";
        v.x = 5.5 * MM;
        v.y = 1.5 * MM;
        v.diameter = 0.3 * MM;
        v.drill = 0.3 * MM;
        v.layers = {0};
        with_via.vias.push_back(v);
        for (unsigned threads : {1u, 8u}) {
            for (const auto& [setup, expected] :
                 {std::pair{named, sentence}, std::pair{config, std::string("Via v1: land diameter must exceed drill diameter.")}}) {
                try {
                    build_network(with_via, setup, {}, {}, {}, threads);
                    ADD_FAILURE() << threads << " threads";
                } catch (const AnalysisError& e) {
                    EXPECT_EQ(std::string(e.what()), expected) << threads << " threads";
                }
            }
        }
    }
    // By id it resolves.
    named.loads = {load_on("L1", "mp2")};
    EXPECT_TRUE(contact_warnings(n, b.board, named).empty());

    // The point contact is warned about only when the set-up names it.
    named.loads = {load_on("L1", "TP2"), load_on("L2", "tp")};
    EXPECT_EQ(contact_warnings(n, b.board, named),
              (std::vector<std::string>{"Contact TP2 is a point contact. Its local peak density and spreading "
                                        "resistance are mesh dependent; use a finite-area pad/via contact for "
                                        "convergence."}));
    for (const auto& w : build_network(b.board, named).warnings) EXPECT_EQ(w.find("point contact"), std::string::npos);
}

// --- barrels ---------------------------------------------------------------------------

TEST(Barrels, ThroughViaJoinsItsLandsWithThePlatedRing) {
    // 0.6 mm drill, 1.6 mm land, 25 um plating, lands 1.545 mm apart.
    auto via_board = [](std::vector<Layer> layers, std::vector<int> lands) {
        BoardBuilder b;
        b.board.layers = std::move(layers);
        for (int l : lands) {
            b.add("zone:" + std::to_string(l), "zone", box_mm(-3, -3, 3, 3), l);
            b.add("v1:" + std::to_string(l), "via", difference(disc_mm(0, 0, 0.8), disc_mm(0, 0, 0.3)), l);
        }
        Via v;
        v.id = "v1";
        v.net = "GND";
        v.diameter = 1.6 * MM;
        v.drill = 0.6 * MM;
        for (const auto& l : b.board.layers) v.layers.push_back(l.id);
        b.board.vias.push_back(v);
        return b;
    };
    std::vector<Layer> two = {Layer{0, "F.Cu", T35, 0.0175 * MM}, Layer{31, "B.Cu", T35, 1.5625 * MM}};
    std::vector<Layer> four = {Layer{0, "F.Cu", T35, 0.0}, Layer{1, "In1.Cu", T35, 0.4 * MM},
                               Layer{2, "In2.Cu", T35, 1.2 * MM}, Layer{31, "B.Cu", T35, 1.6 * MM}};
    struct Case {
        const char* name;
        std::vector<Layer> layers;
        std::vector<int> lands;
        std::vector<double> lengths;
    };
    for (const Case& c : {Case{"two layers", two, {0, 31}, {1.545 * MM}},
                          Case{"four layers", four, {0, 1, 2, 31}, {0.4 * MM, 0.8 * MM, 0.4 * MM}},
                          Case{"inner land missing", four, {0, 2, 31}, {1.2 * MM, 0.4 * MM}},
                          Case{"one land", four, {31}, {}}}) {
        SCOPED_TRACE(c.name);
        BoardBuilder b = via_board(c.layers, c.lands);
        Network n = build_network(b.board, gnd_config());
        std::vector<double> lengths;
        for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
            if (n.kinds[static_cast<std::size_t>(e)] != "via") continue;
            lengths.push_back(n.length[e]);
            EXPECT_EQ(n.item_ids[static_cast<std::size_t>(e)], "v1");
            EXPECT_NEAR(n.area[e], 4.90874e-8, 1e-13);
            EXPECT_NEAR(n.resistance[e], rho20() * n.length[e] / barrel_area(0.6 * MM, 25e-6), 1e-12);
            const Cell& top = n.cells[static_cast<std::size_t>(n.edges(e, 0))];
            const Cell& bottom = n.cells[static_cast<std::size_t>(n.edges(e, 1))];
            EXPECT_LT(std::find_if(c.layers.begin(), c.layers.end(), [&](const Layer& l) { return l.id == top.layer; }),
                      std::find_if(c.layers.begin(), c.layers.end(), [&](const Layer& l) { return l.id == bottom.layer; }));
            // Each end is a land cell on the ring.
            EXPECT_NE(std::find(top.item_ids.begin(), top.item_ids.end(), "v1:" + std::to_string(top.layer)), top.item_ids.end());
        }
        ASSERT_EQ(lengths.size(), c.lengths.size());
        for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_NEAR(lengths[i], c.lengths[i], 1e-12);
        if (std::string(c.name) == "two layers") {
            EXPECT_NEAR(n.resistance[n.edges.rows() - 1], 5.4262e-4, 5e-9);
        }
        bool warned = std::find(n.warnings.begin(), n.warnings.end(),
                                "Via v1 has fewer than two meshed copper land connections.") != n.warnings.end();
        EXPECT_EQ(warned, c.lengths.empty());
    }

    // Without stack-up depths the layers are spread evenly through the board.
    std::vector<Layer> flat = {Layer{0, "F.Cu", T35, std::nullopt}, Layer{31, "B.Cu", T35, std::nullopt}};
    BoardBuilder b = via_board(flat, {0, 31});
    Network n = build_network(b.board, gnd_config());
    EXPECT_NEAR(n.length[n.edges.rows() - 1], 1.6 * MM, 1e-15);
    for (const char* w : {"ASSUMED via plating: 25 um (manual setting).", "ASSUMED board thickness: 1.6 mm (manual setting).",
                          "ASSUMED uniform copper-layer spacing: stackup layer Z positions unavailable; blind/buried "
                          "via lengths are approximate."})
        EXPECT_NE(std::find(n.warnings.begin(), n.warnings.end(), w), n.warnings.end()) << w;
}

// Two 1 mm strips, one on each side of the board, joined by one via at their
// far ends; 1 A enters a pad at the near end of the top strip and leaves from a
// pad at the near end of the bottom strip. Closed form: each strip from its pad
// to the via centre (a pad spreading its current over length a adds a/3), in
// series with the plated barrel. A barrel end tied to a single cell adds a
// spreading resistance that grows without bound as the pitch shrinks; spread
// over its land ring, the error shrinks with the pitch.
TEST(Barrels, ViaBetweenStripsConvergesToTheClosedForm) {
    const double W = 1.0, L = 20.0, a = 1.0, land = 0.8, drill = 0.4;
    const double xv = L - W / 2;
    auto board = [&] {
        BoardBuilder b;
        for (int layer : {0, 31}) {
            std::string l = std::to_string(layer);
            Geom hole = disc_mm(xv, 0, drill / 2);
            b.add("strip:" + l, "zone", difference(box_mm(0, -W / 2, L, W / 2), hole), layer);
            b.add("v1:" + l, "via", difference(disc_mm(xv, 0, land / 2), hole), layer);
            std::string pad = layer == 0 ? "S" : "L";
            b.add(pad + ":" + l, "pad", box_mm(0, -W / 2, a, W / 2), layer);
            b.contact(pad, pad, a / 2, 0, {layer}, {pad + ":" + l});
        }
        Via v;
        v.id = "v1";
        v.net = "GND";
        v.x = xv * MM;
        v.diameter = land * MM;
        v.drill = drill * MM;
        v.layers = {0, 31};
        b.board.vias.push_back(v);
        return b;
    };
    const BoardBuilder b = board();
    const double strip = rho20() * ((xv - a) + a / 3) * MM / (W * MM * T35);
    const double barrel = rho20() * (1.5625 - 0.0175) * MM / barrel_area(drill * MM, 25e-6);
    const double closed = 2 * strip + barrel;
    // Through the nodal solve (a constant-current load) and through the
    // circuit solve (a constant-resistance load), which stamp barrels apart.
    std::vector<double> nodal, circuit;
    for (double pitch : {0.2, 0.1, 0.05, 0.025}) {
        SCOPED_TRACE(pitch);
        SimulationConfig config = gnd_config(pitch * MM);
        config.max_nodes = 10000000;
        config.sources[0].contact = "S";
        config.sources[0].voltage = 1.0;
        config.loads = {load_on("L1", "L")};
        config.loads[0].current = 1.0;
        auto network = std::make_shared<const Network>(build_network(b.board, config));
        EXPECT_EQ(network->spread_ends.size(), 1u);
        Results r = solve(network, config);
        nodal.push_back((contact_voltage(r, "S") - contact_voltage(r, "L")) / closed - 1.0);
        config.loads[0].kind = LOAD_CONSTANT_RESISTANCE;
        config.loads[0].resistance = 1.0;
        Results c = solve(network, config);
        double current = contact_voltage(c, "L") / 1.0;
        circuit.push_back((contact_voltage(c, "S") - contact_voltage(c, "L")) / current / closed - 1.0);
    }
    for (const auto* errors : {&nodal, &circuit}) {
        for (std::size_t i = 0; i + 1 < errors->size(); ++i)
            EXPECT_LT(std::abs((*errors)[i + 1]), std::abs((*errors)[i])) << "halving " << i;
        EXPECT_LT(std::abs(errors->back()), 0.01);
    }
    for (std::size_t i = 0; i < nodal.size(); ++i) EXPECT_NEAR(circuit[i], nodal[i], 1e-6);
}

TEST(Barrels, RefuseBarrelsThatCannotBeModelled) {
    struct Case {
        double diameter, drill;
        std::string reason;
        std::string message;
    };
    for (const Case& c : {Case{0.6, 0.3, "", ""},
                          Case{0.34, 0.3, "", "Via v1: assumed plating makes the barrel wider than its copper land; correct the plating or geometry."},
                          Case{0.3, 0.3, "", "Via v1: land diameter must exceed drill diameter."},
                          Case{0.0, 0.3, "", "Via v1 land diameter must be greater than zero."},
                          Case{0.6, 0.3, "Backdrilled barrel sections are not supported by the DC adapter.",
                               "Via v1: Backdrilled barrel sections are not supported by the DC adapter."}}) {
        BoardBuilder b;
        b.add("zone:0", "zone", box_mm(-2, -2, 2, 2));
        Via v;
        v.id = "v1";
        v.net = "GND";
        v.diameter = c.diameter * MM;
        v.drill = c.drill * MM;
        v.layers = {0, 31};
        v.unsupported_reason = c.reason;
        b.board.vias.push_back(v);
        if (c.message.empty()) {
            EXPECT_NO_THROW(build_network(b.board, gnd_config()));
            continue;
        }
        try {
            build_network(b.board, gnd_config());
            ADD_FAILURE() << c.message;
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Barrels are worked on side by side in runs: of several that cannot be
// modelled, the first in board order is the one refused, whatever the number
// of threads and wherever the runs fall.
TEST(Barrels, FirstRefusedBarrelInBoardOrderNamesTheFault) {
    BoardBuilder b;
    b.add("zone:0", "zone", box_mm(0, 0, 30, 10));
    b.add("zone:31", "zone", box_mm(0, 0, 30, 10), 31);
    for (int k = 0; k < 300; ++k) {
        Via v;
        v.id = std::string("v").append(std::to_string(k));
        v.net = "GND";
        v.x = (0.5 + 1.0 * (k % 30)) * MM;
        v.y = (0.5 + 1.0 * (k / 30)) * MM;
        v.diameter = 0.6 * MM;
        v.drill = (k == 250 || k == 90) ? 0.6 * MM : 0.3 * MM;
        v.layers = {0, 31};
        if (k == 130) v.unsupported_reason = "Backdrilled barrel sections are not supported by the DC adapter.";
        b.board.vias.push_back(v);
    }
    for (unsigned threads : {1u, 8u}) {
        try {
            build_network(b.board, gnd_config(), {}, {}, {}, threads);
            ADD_FAILURE() << threads << " threads";
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), "Via v90: land diameter must exceed drill diameter.") << threads << " threads";
        }
    }
}

TEST(MeshPass, AddBranchChecksLengthBeforeArea) {
    BoardData board;
    SimulationConfig config = gnd_config();
    MeshPass pass(board, config, {}, {}, {});
    EXPECT_NO_THROW(pass.add_branch(3, 3, 0.0, std::nan(""), "copper_x", ""));
    try {
        pass.add_branch(0, 1, 0.0, std::nan(""), "copper_x", "");
        ADD_FAILURE();
    } catch (const AnalysisError& e) {
        EXPECT_EQ(std::string(e.what()), "Branch length must be a finite number.");
    }
    try {
        pass.add_branch(0, 1, -1.0, 1.0, "copper_x", "");
        ADD_FAILURE();
    } catch (const AnalysisError& e) {
        EXPECT_EQ(std::string(e.what()), "Branch cross-section must be greater than zero.");
    }
}

}  // namespace
}  // namespace ostrilo
