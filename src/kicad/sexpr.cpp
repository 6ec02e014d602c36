// One left-to-right pass over the bytes builds a flat node array; open lists
// live on an explicit stack, so nesting depth costs heap, never call stack.
#include "kicad/sexpr.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace kicad::sexpr {

namespace {

enum CharClass : unsigned char { kAtom = 0, kSpace = 1, kOpen = 2, kClose = 3, kQuote = 4 };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> t{};
  for (auto& c : t) c = kAtom;
  t[' '] = kSpace;
  t['\t'] = kSpace;
  t['\n'] = kSpace;
  t['\r'] = kSpace;
  t['\f'] = kSpace;
  t['\v'] = kSpace;
  t['('] = kOpen;
  t[')'] = kClose;
  t['"'] = kQuote;
  return t;
}
constexpr auto kClasses = MakeClasses();

constexpr std::array<unsigned char, 256> MakeClassesWithSeparators() {
  std::array<unsigned char, 256> t = MakeClasses();
  for (unsigned char c = 0x1C; c <= 0x1F; ++c) t[c] = kSpace;
  return t;
}
constexpr auto kClassesWithSeparators = MakeClassesWithSeparators();

// Length of the valid UTF-8 sequence starting at p (p[0] >= 0x80), or 0.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options, std::vector<Document::Rec>& nodes,
         std::string& arena)
      : s_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        opt_(options),
        classes_(options.separatorsAreSpace ? kClassesWithSeparators.data() : kClasses.data()),
        nodes_(nodes),
        arena_(arena) {}

  void Run();

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t last;  // last child, 0 = none yet
  };

  [[noreturn]] void Fail(const char* message, std::uint32_t line) const {
    throw ParseError(message, static_cast<int>(line));
  }

  std::uint32_t NewNode(std::uint8_t kind, std::uint32_t line, std::size_t begin) {
    const auto idx = static_cast<std::uint32_t>(nodes_.size());
    Document::Rec r;
    r.kind = kind;
    r.line = line;
    r.begin = static_cast<std::uint32_t>(begin);
    r.end = static_cast<std::uint32_t>(begin);
    nodes_.push_back(r);
    return idx;
  }

  void Link(std::uint32_t idx) {
    Open& o = stack_.back();
    if (o.last == 0) {
      nodes_[o.node].first = idx;
    } else {
      nodes_[o.last].next = idx;
    }
    o.last = idx;
    ++nodes_[o.node].count;
  }

  // Tries to read a quoted string starting at the quote at `i`; on success
  // returns the index just past the closing quote, sets `escaped` when a
  // backslash pair was seen and counts the lines it spans. Returns 0 when the
  // quote does not begin a complete string.
  std::size_t ScanQuoted(std::size_t i, bool& escaped, std::uint32_t& lines) const {
    escaped = false;
    lines = 0;
    std::size_t j = i + 1;
    while (j < n_) {
      const unsigned char c = s_[j];
      if (c == '"') return j + 1;
      if (c == '\\') {
        if (j + 1 >= n_ || s_[j + 1] == '\n' || s_[j + 1] == '\r') return 0;
        escaped = true;
        j += 2;
        continue;
      }
      if (c == '\n') ++lines;
      ++j;
    }
    return 0;
  }

  // The quoted string from the quote at `i` to `stop` (just past its closing
  // quote) as a node; an escaped one is stored unescaped in the arena.
  void AddQuoted(std::size_t i, std::size_t stop, bool escaped, std::uint32_t line) {
    const std::uint32_t idx = NewNode(escaped ? 3 : 2, line, i);
    Document::Rec& r = nodes_[idx];
    r.end = static_cast<std::uint32_t>(stop);
    if (!escaped) {
      r.text = static_cast<std::uint32_t>(i + 1);
      r.len = static_cast<std::uint32_t>(stop - i - 2);
    } else {
      const std::size_t start = arena_.size();
      for (std::size_t j = i + 1; j + 1 < stop; ++j) {
        unsigned char ch = s_[j];
        if (ch == '\\') {
          ++j;
          ch = s_[j];
          if (opt_.escapes == Escapes::Kicad) {
            if (ch == 'n') ch = '\n';
            else if (ch == 't') ch = '\t';
            else if (ch == 'r') ch = '\r';
          }
        }
        arena_.push_back(static_cast<char>(ch));
      }
      r.text = static_cast<std::uint32_t>(start);
      r.len = static_cast<std::uint32_t>(arena_.size() - start);
    }
    Link(idx);
  }

  // The bare atom starting at `i` as a node; returns the index past it.
  std::size_t AddAtom(std::size_t i, std::uint32_t line) {
    std::size_t j = i;
    while (j < n_) {
      const unsigned char k = classes_[s_[j]];
      if (k != kAtom && !(k == kQuote)) break;
      ++j;
    }
    if (stack_.empty()) Fail("Atom outside S-expression", line);
    const std::uint32_t idx = NewNode(1, line, i);
    Document::Rec& r = nodes_[idx];
    r.end = static_cast<std::uint32_t>(j);
    r.text = static_cast<std::uint32_t>(i);
    r.len = static_cast<std::uint32_t>(j - i);
    Link(idx);
    return j;
  }

  const unsigned char* s_;
  std::size_t n_;
  const ParseOptions& opt_;
  const unsigned char* classes_;
  std::vector<Document::Rec>& nodes_;
  std::string& arena_;
  std::vector<Open> stack_;
};

void Parser::Run() {
  std::uint32_t line = 1;
  std::size_t i = 0;
  int top_lists = 0;
  std::uint32_t second_top_line = 0;
  nodes_.reserve(n_ / 6 + 16);

  while (i < n_) {
    const unsigned char c = s_[i];
    switch (classes_[c]) {
      case kSpace:
        if (c == '\n') ++line;
        ++i;
        break;
      case kOpen: {
        const std::uint32_t idx = NewNode(0, line, i);
        if (stack_.empty()) {
          ++top_lists;
          if (top_lists == 2) second_top_line = line;
        } else {
          Link(idx);
        }
        stack_.push_back({idx, 0});
        ++i;
        break;
      }
      case kClose:
        if (stack_.empty()) Fail("Unbalanced S-expression", line);
        nodes_[stack_.back().node].end = static_cast<std::uint32_t>(i + 1);
        stack_.pop_back();
        ++i;
        break;
      case kQuote: {
        bool escaped = false;
        std::uint32_t lines = 0;
        const std::size_t stop = ScanQuoted(i, escaped, lines);
        if (stop != 0) {
          if (stack_.empty()) Fail("Atom outside S-expression", line);
          AddQuoted(i, stop, escaped, line);
          line += lines;
          i = stop;
          break;
        }
        [[fallthrough]];  // a quote that opens no complete string: bare atom
      }
      case kAtom:
        i = AddAtom(i, line);
        break;
    }
  }
  if (!stack_.empty()) Fail("Incomplete S-expression", nodes_[stack_.back().node].line);
  if (top_lists != 1) Fail("Incomplete S-expression", top_lists == 0 ? line : second_top_line);
}

}  // namespace

Document Parse(std::string_view text, const ParseOptions& options) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw ParseError("Text too large", 1);
  }
  Document doc;
  doc.src_ = text;
  if (options.validateUtf8) {
    // ASCII is skipped eight bytes at a time, the exact check made only where
    // a high byte appears, and lines counted only for the error.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = s + text.size();
    for (const unsigned char* p = s; p < end;) {
      if (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) == 0) {
          p += 8;
          continue;
        }
      }
      if (*p < 0x80) {
        ++p;
        continue;
      }
      const std::size_t k = Utf8SequenceLength(p, end);
      if (k == 0) {
        const auto line = 1 + std::count(s, p, static_cast<unsigned char>('\n'));
        throw ParseError("Invalid UTF-8 text", static_cast<int>(line));
      }
      p += k;
    }
  }
  Parser parser(text, options, doc.nodes_, doc.arena_);
  parser.Run();
  return doc;
}

// --- Node -------------------------------------------------------------------

std::size_t Node::Size() const {
  if (!doc_) return 0;
  const Document::Rec& r = doc_->nodes_[idx_];
  return r.kind == 0 ? r.count : 0;
}

Node Node::At(std::size_t i) const {
  Node c = First();
  while (c && i > 0) {
    c = c.Next();
    --i;
  }
  return c;
}

Node Node::Child(std::string_view key) const {
  for (Node c = First(); c; c = c.Next()) {
    if (c.IsList()) {
      const Node h = c.First();
      if (h.IsAtom() && h.Text() == key) return c;
    }
  }
  return {};
}

std::string_view Node::AtomAt(std::size_t i) const {
  const Node c = At(i);
  return c.IsAtom() ? c.Text() : std::string_view();
}

}  // namespace kicad::sexpr
