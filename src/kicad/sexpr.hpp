// Iterative S-expression reader for KiCad files.
//
// The whole document is parsed into a flat node array (no recursion anywhere,
// so arbitrarily deep input cannot exhaust the stack). Atom texts are views
// into the source text where no unescaping is needed, else into storage owned
// by the Document; the Document must outlive every Node and view taken from it,
// and the source text must outlive the Document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kicad/pcbnew.hpp"

namespace kicad::sexpr {

// A malformed document. what() is the bare sentence ("Unbalanced
// S-expression", "Atom outside S-expression", "Incomplete S-expression",
// "Unterminated quoted string", "Invalid UTF-8 text"); line() the 1-based line
// where it was found.
class ParseError : public Error {
 public:
  ParseError(const std::string& message, int line) : Error(message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

enum class Escapes {
  // KiCad's own: \n newline, \t tab, \r return, any other \c gives c.
  Kicad,
  // Every \c gives c (so \n is the letter n).
  Literal,
};

struct ParseOptions {
  Escapes escapes = Escapes::Kicad;
  // Reject text that is not valid UTF-8 (ParseError "Invalid UTF-8 text").
  bool validateUtf8 = true;
  // Also take the ASCII separators 0x1C to 0x1F as white space, as generic
  // readers of s-expression text do.
  bool separatorsAreSpace = false;
};

class Document;
class NodeIterator;

// Handle of one node: a list or an atom. A default Node is "none" (false).
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return doc_ != nullptr; }
  bool IsList() const;
  bool IsAtom() const { return doc_ && !IsList(); }
  // Atom that was written in double quotes.
  bool IsQuoted() const;
  // Atom text (quotes removed, escapes resolved); "" for a list.
  std::string_view Text() const;
  int Line() const;  // 1-based line of the atom or of the list's "("
  // Byte offsets of the node in the source: [Begin(), End()).
  std::size_t Begin() const;
  std::size_t End() const;

  // Lists: first child and number of children; atoms: none and 0.
  Node First() const;
  Node Next() const;  // next sibling in the parent list; none at the end
  std::size_t Size() const;
  Node At(std::size_t i) const;  // i-th child (linear); none when out of range
  // Text of the first child when it is an atom ("" otherwise): "segment" for
  // (segment (start ...) ...).
  std::string_view Head() const;
  bool Is(std::string_view head) const { return IsList() && Head() == head; }
  // First child list whose head is `key`; none when absent.
  Node Child(std::string_view key) const;
  // Text of the i-th child when it is an atom, else "".
  std::string_view AtomAt(std::size_t i) const;

  // Iteration over the children: for (Node c : list) ...
  NodeIterator begin() const;
  NodeIterator end() const;

 private:
  friend class Document;
  friend class NodeIterator;
  Node(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
  const Document* doc_ = nullptr;
  std::uint32_t idx_ = 0;
};

class NodeIterator {
 public:
  explicit NodeIterator(Node n) : n_(n) {}
  Node operator*() const { return n_; }
  NodeIterator& operator++() {
    n_ = n_.Next();
    return *this;
  }
  bool operator!=(const NodeIterator& o) const {
    return n_.doc_ != o.n_.doc_ || n_.idx_ != o.n_.idx_;
  }

 private:
  Node n_;
};

inline NodeIterator Node::begin() const { return NodeIterator(First()); }
inline NodeIterator Node::end() const { return NodeIterator(Node()); }

class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // The one top-level list.
  Node Root() const { return nodes_.empty() ? Node() : Node(this, 0); }
  std::size_t NodeCount() const { return nodes_.size(); }

  struct Rec {
    std::uint32_t first = 0;  // first child (lists), 0 = none
    std::uint32_t next = 0;   // next sibling, 0 = none
    std::uint32_t count = 0;  // children (lists)
    std::uint32_t line = 0;
    std::uint32_t begin = 0, end = 0;  // source span
    std::uint32_t text = 0, len = 0;   // atom text: offset into source or arena
    std::uint8_t kind = 0;             // 0 list, 1 bare atom, 2 quoted (source), 3 quoted (arena)
  };

 private:
  friend class Node;
  friend class NodeIterator;
  friend Document Parse(std::string_view, const ParseOptions&);
  std::string_view src_;
  std::vector<Rec> nodes_;
  std::string arena_;
};

// The accessors the board reader calls for every node are inline: a board of
// a hundred thousand nodes calls them millions of times.

inline bool Node::IsList() const { return doc_ && doc_->nodes_[idx_].kind == 0; }

inline bool Node::IsQuoted() const { return doc_ && doc_->nodes_[idx_].kind >= 2; }

inline std::string_view Node::Text() const {
  if (!doc_) return {};
  const Document::Rec& r = doc_->nodes_[idx_];
  switch (r.kind) {
    case 1:
    case 2:
      return doc_->src_.substr(r.text, r.len);
    case 3:
      return std::string_view(doc_->arena_).substr(r.text, r.len);
    default:
      return {};
  }
}

inline int Node::Line() const { return doc_ ? static_cast<int>(doc_->nodes_[idx_].line) : 0; }
inline std::size_t Node::Begin() const { return doc_ ? doc_->nodes_[idx_].begin : 0; }
inline std::size_t Node::End() const { return doc_ ? doc_->nodes_[idx_].end : 0; }

inline Node Node::First() const {
  if (!doc_) return {};
  const Document::Rec& r = doc_->nodes_[idx_];
  if (r.kind != 0 || r.first == 0) return {};
  return Node(doc_, r.first);
}

inline Node Node::Next() const {
  if (!doc_) return {};
  const std::uint32_t n = doc_->nodes_[idx_].next;
  return n == 0 ? Node() : Node(doc_, n);
}

inline std::string_view Node::Head() const {
  const Node f = First();
  return f.IsAtom() ? f.Text() : std::string_view();
}

// Parses `text` (which must outlive the Document). Rules: "(" and ")" are
// tokens; a double quote starts a string that ends at the next unescaped
// double quote (it may span lines); any other run of characters up to
// whitespace or a parenthesis is a bare atom. Errors: ")" with no open list:
// "Unbalanced S-expression"; an atom before the first "(" or after the last
// ")": "Atom outside S-expression"; lists left open, no list at all, or a
// second top-level list: "Incomplete S-expression"; a string never closed:
// "Unterminated quoted string". Input above 4 GiB is refused.
Document Parse(std::string_view text, const ParseOptions& options = {});

}  // namespace kicad::sexpr
