// The allow-list unpickler. Objects are built as nodes in an arena first and
// turned into Values after STOP, so that memo references, sharing and cycles
// can be checked before any data is copied, and so that no hostile nesting
// ever recurses in a destructor.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utf8.h"
#include "weights/dtype_table.h"
#include "weights/latin1.h"
#include "weights/pickle.h"
#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

// 4,194,304 nodes; make() checks it before each allocation, so a small pickle of one-byte opcodes
// cannot grow the arena without end.
constexpr size_t kMaxObjects = size_t{1} << 22;
// The parts of the copy and visit allowances that do not grow with the file.
constexpr uint64_t kCopyFloor = uint64_t{1} << 20;
constexpr uint64_t kVisitFloor = uint64_t{1} << 16;


enum class Kind : uint8_t { None, Bool, Int, Float, Text, Bytes, List, Tuple, Dict, Tensor, Global, Storage };

// What an allowed module and name pair resolves to. reduce() switches on this value, so a new
// entry needs a branch in both global() and reduce().
enum class Global : uint8_t { CodecsEncode, Bytes, OrderedDict, RebuildTensor, RebuildParameter, StorageClass };

// One struct serves every kind, and `kind` decides which fields mean anything. Nodes refer to each
// other by plain pointers into the arena, so a shared object is simply the same pointer in several
// places. `view` points into the pickle, which must therefore outlive the node.
struct Node {
  Kind kind = Kind::None;
  bool ordered = false;   // Dict: an OrderedDict
  bool on_path = false;   // set while the counting walk is inside this node
  Global global = Global::Bytes;
  int32_t index = 0;      // Storage: storage slot; Tensor: tensor slot; Global StorageClass: dtype
  int64_t i = 0;          // Int, Bool
  double f = 0;
  std::string_view view;  // Text, and Bytes read straight from the pickle
  std::string owned;      // Bytes decoded from text
  bool is_owned = false;
  std::vector<Node*> items;  // List, Tuple; Dict as key, value, key, value ...
  uint64_t visits = 0;       // times the conversion will reach this node
};

// Serves error messages only: execute() decides by the opcode byte what is accepted, and a name
// here does not mean that the opcode is. Unknown bytes give nullptr, which the caller has to
// handle.
const char* opcode_name(unsigned char op) {
  switch (op) {
    case '(': return "MARK";
    case '.': return "STOP";
    case '0': return "POP";
    case '1': return "POP_MARK";
    case '2': return "DUP";
    case 'F': return "FLOAT";
    case 'I': return "INT";
    case 'J': return "BININT";
    case 'K': return "BININT1";
    case 'L': return "LONG";
    case 'M': return "BININT2";
    case 'N': return "NONE";
    case 'P': return "PERSID";
    case 'Q': return "BINPERSID";
    case 'R': return "REDUCE";
    case 'S': return "STRING";
    case 'T': return "BINSTRING";
    case 'U': return "SHORT_BINSTRING";
    case 'V': return "UNICODE";
    case 'X': return "BINUNICODE";
    case 'a': return "APPEND";
    case 'b': return "BUILD";
    case 'c': return "GLOBAL";
    case 'd': return "DICT";
    case '}': return "EMPTY_DICT";
    case 'e': return "APPENDS";
    case 'g': return "GET";
    case 'h': return "BINGET";
    case 'i': return "INST";
    case 'j': return "LONG_BINGET";
    case 'l': return "LIST";
    case ']': return "EMPTY_LIST";
    case 'o': return "OBJ";
    case 'p': return "PUT";
    case 'q': return "BINPUT";
    case 'r': return "LONG_BINPUT";
    case 's': return "SETITEM";
    case 't': return "TUPLE";
    case ')': return "EMPTY_TUPLE";
    case 'u': return "SETITEMS";
    case 'G': return "BINFLOAT";
    case 'B': return "BINBYTES";
    case 'C': return "SHORT_BINBYTES";
    case 0x80: return "PROTO";
    case 0x81: return "NEWOBJ";
    case 0x82: return "EXT1";
    case 0x83: return "EXT2";
    case 0x84: return "EXT4";
    case 0x85: return "TUPLE1";
    case 0x86: return "TUPLE2";
    case 0x87: return "TUPLE3";
    case 0x88: return "NEWTRUE";
    case 0x89: return "NEWFALSE";
    case 0x8a: return "LONG1";
    case 0x8b: return "LONG4";
    case 0x8c: return "SHORT_BINUNICODE";
    case 0x8d: return "BINUNICODE8";
    case 0x8e: return "BINBYTES8";
    case 0x8f: return "EMPTY_SET";
    case 0x90: return "ADDITEMS";
    case 0x91: return "FROZENSET";
    case 0x92: return "NEWOBJ_EX";
    case 0x93: return "STACK_GLOBAL";
    case 0x94: return "MEMOIZE";
    case 0x95: return "FRAME";
    case 0x96: return "BYTEARRAY8";
    case 0x97: return "NEXT_BUFFER";
    case 0x98: return "READONLY_BUFFER";
    default: return nullptr;
  }
}

// `how` goes right after the global's name, so that INST can be told apart from the opcodes that
// resolve a global through global().
std::string refused_global(std::string_view module, std::string_view name, const char* how = "") {
  return "refused global " + std::string(module) + "." + std::string(name) + how +
         ": a weight file may hold only tensors and plain values";
}

// On overflow `out` still receives the wrapped result, so callers may carry on with it but must
// look at the returned flag before trusting the value. The operands are taken by value, which lets
// `out` be one of them.
bool mul_ok(int64_t a, int64_t b, int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_ok(int64_t a, int64_t b, int64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Works in three passes over one pickle: execute() runs the opcodes and builds nodes, count()
// checks the graph reachable from the root, and convert() turns it into a Value. run() is for one
// use: the input position is not reset, and conversion moves data out of the nodes.
class Reader {
 public:
  Reader(std::string_view s, const StorageLookup& lookup, const std::function<void(std::string_view)>& release)
      : s_(s), lookup_(lookup), release_(release) {}

  Value run() {
    // Both budgets below depend on totals that are final only after STOP: the number of nodes made
    // and the bytes of the storages looked up.
    Node* root = execute();
    // Walk once to count visits and check depth, cycles and the expansion
    // that shared references could cause, before anything is copied. Each
    // visit becomes a value of the result: their number grows with the
    // objects the pickle makes and its bytes (a reference to a shared object
    // takes two), with a small floor.
    visit_budget_ = 8 * arena_.size() + s_.size() + kVisitFloor;
    // What the result may hold beyond what the file stores is in proportion
    // to the file: twice the pickle and the storages it names, and a small
    // floor. Texts and bytes reached more than once, and every tensor's
    // elements as a caller would copy them out, are counted against it.
    copy_budget_ = 2 * (static_cast<uint64_t>(s_.size()) + storage_bytes_) + kCopyFloor;
    // convert() has no checks of its own for cycles, depth or size, and it uses the visit counts
    // left here, so this walk has to come first.
    count(root, 0);
    return convert(root);
  }

 private:
  // ------------------------------------------------------------ input
  void need(uint64_t n) const {
    // pos_ never passes the end, so the subtraction cannot wrap. Comparing pos_ + n with the size
    // could, as n may be any 64-bit length read from the pickle.
    if (n > s_.size() - pos_)
      fail("pickle is truncated: " + std::to_string(n) + " bytes needed at offset " + std::to_string(pos_) +
           ", " + std::to_string(s_.size() - pos_) + " left");
  }
  // Reads n bytes, at most 8, as an unsigned little-endian number. The loop starts at the highest
  // byte: 2C 01 gives 0x01, then 0x012C, which is 300.
  uint64_t le(int n) {
    need(n);
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s_[pos_ + k]);
    pos_ += n;
    return v;
  }
  // Hands out a view into the pickle without copying. The length is checked against what is left
  // before pos_ moves, so a huge length costs no memory.
  std::string_view take(uint64_t n, const char* what) {
    if (n > s_.size() - pos_)
      fail(std::string("pickle ") + what + " of length " + std::to_string(n) + " runs past the end of the data (" +
           std::to_string(s_.size() - pos_) + " bytes left at offset " + std::to_string(pos_) + ")");
    auto r = s_.substr(pos_, n);
    pos_ += n;
    return r;
  }
  // The newline is consumed but not returned. A last line without one counts as truncation rather
  // than as a line.
  std::string_view line() {
    size_t e = s_.find('\n', pos_);
    if (e == std::string_view::npos) fail("pickle is truncated: unterminated text line at offset " + std::to_string(pos_));
    auto r = s_.substr(pos_, e - pos_);
    pos_ = e + 1;
    return r;
  }

  // ------------------------------------------------------------ stack
  Node* make(Kind k) {
    // The arena is a deque because emplace_back leaves the addresses of its existing elements
    // alone; the stack, the memo and the item lists all hold pointers into it.
    if (arena_.size() >= kMaxObjects)
      fail("pickle holds more than " + std::to_string(kMaxObjects) + " objects");
    arena_.emplace_back();
    arena_.back().kind = k;
    return &arena_.back();
  }
  // Stack height at the latest open MARK, or 0. pop() and top() do not reach below it, so with
  // marks_ at {3} and three entries on the stack, a pop is an underflow although the stack is not
  // empty.
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  Node* pop() {
    if (stack_.size() <= floor()) fail(std::string("pickle stack underflow at ") + op_name_);
    Node* n = stack_.back();
    stack_.pop_back();
    return n;
  }
  Node* top() {
    if (stack_.size() <= floor()) fail(std::string("pickle stack underflow at ") + op_name_);
    return stack_.back();
  }
  // Returns everything above the latest MARK in the order it was pushed, and closes that mark, so
  // the floor drops to the one before. The recorded height cannot exceed the stack's size, because
  // pop() stops at the floor.
  std::vector<Node*> pop_mark() {
    if (marks_.empty()) fail(std::string("pickle has no MARK for ") + op_name_);
    size_t m = marks_.back();
    marks_.pop_back();
    std::vector<Node*> items(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return items;
  }
  void push(Node* n) { stack_.push_back(n); }
  // Gives back the stored node itself, not a copy, so later appends through one reference are seen
  // through the others.
  Node* memo_get(uint64_t idx) {
    auto it = memo_.find(idx);
    if (it == memo_.end()) fail("pickle refers to memo entry " + std::to_string(idx) + ", which was never stored");
    return it->second;
  }
  static uint64_t parse_index(std::string_view t) {
    // Eighteen digits stay below 10^18, so the sum cannot overflow 64 bits and needs no check in
    // the loop.
    if (t.empty() || t.size() > 18) fail("pickle memo index is not a number");
    uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') fail("pickle memo index is not a number");
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  }

  Node* int_node(int64_t v) {
    Node* n = make(Kind::Int);
    n->i = v;
    return n;
  }
  // The truth value is kept in `i` as 0 or 1; convert() and the tensor code read it from there.
  Node* bool_node(bool v) {
    Node* n = make(Kind::Bool);
    n->i = v;
    return n;
  }

  // Strict decimal with an optional sign: no blanks and no empty digits, and text outside 64 bits
  // is refused rather than wrapped.
  static int64_t parse_decimal(std::string_view t) {
    std::string_view d = t;
    bool neg = false;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
      neg = d[0] == '-';
      d.remove_prefix(1);
    }
    if (d.empty()) fail("pickle integer text is not a number");
    int64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') fail("pickle integer text is not a number");
      // Digits of a negative number are subtracted as they come: "-12" goes 0, -1, -12. This way
      // -9223372036854775808 is accepted, whose positive counterpart would not fit.
      if (!mul_ok(v, 10, v) || !add_ok(v, neg ? -(c - '0') : (c - '0'), v))
        fail("pickle integer is too large for 64 bits");
    }
    return v;
  }

  // Little-endian two's complement of any length, as LONG1/LONG4 hold it.
  static int64_t parse_long(std::string_view b) {
    const auto byte = [&](size_t k) { return static_cast<uint64_t>(static_cast<unsigned char>(b[k])); };
    // At most eight bytes go into the value; no bytes at all mean 0.
    size_t n = b.size() < 8 ? b.size() : 8;
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= byte(k) << (8 * k);
    // Sign extension for short forms: the single byte FF gives 0xFF, its top bit is set, and
    // filling bits 8 to 63 makes it -1. The n < 8 test also avoids a shift by 64, which is
    // undefined.
    if (n > 0 && n < 8 && (byte(n - 1) & 0x80)) v |= ~uint64_t{0} << (8 * n);
    // Longer forms fit only when every further byte repeats the sign.
    uint64_t fill = (v >> 63) ? 0xFF : 0x00;
    // 2^63 takes nine bytes, with the top bit of the eighth set and the ninth zero. The fill is
    // then FF, the ninth byte differs, and the number is refused instead of turning negative.
    for (size_t k = 8; k < b.size(); ++k)
      if (byte(k) != fill) fail("pickle integer is too large for 64 bits");
    return static_cast<int64_t>(v);
  }

  // Nothing is imported or looked up: the pair must match one of these names exactly, and
  // everything else is refused. GLOBAL and STACK_GLOBAL both come through here.
  Node* global(std::string_view module, std::string_view name) {
    Node* n = make(Kind::Global);
    if (module == "_codecs" && name == "encode") {
      n->global = Global::CodecsEncode;
    } else if ((module == "builtins" || module == "__builtin__") && name == "bytes") {
      n->global = Global::Bytes;
    } else if (module == "collections" && name == "OrderedDict") {
      n->global = Global::OrderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
      n->global = Global::RebuildTensor;
    } else if (module == "torch._utils" && name == "_rebuild_parameter") {
      n->global = Global::RebuildParameter;
    } else if (auto d = module == "torch" ? dtype_from_storage(name) : std::nullopt) {
      n->global = Global::StorageClass;
      // The storage class keeps its dtype as a number in `index`; persistent() casts it back.
      n->index = static_cast<int32_t>(*d);
    } else {
      fail(refused_global(module, name));
    }
    return n;
  }

  // ------------------------------------------------------------ the VM
  Node* execute() {
    // The loop is left only by STOP or by an error. Data that runs out before STOP fails at
    // need(1).
    for (;;) {
      need(1);
      unsigned char op = static_cast<unsigned char>(s_[pos_++]);
      const char* name = opcode_name(op);
      // Kept in a member so that pop(), top() and pop_mark() can name the opcode at fault without
      // being passed it.
      op_name_ = name ? name : "?";
      switch (op) {
        case 0x80: {  // PROTO
          uint64_t v = le(1);
          // The version is only checked for its upper bound; it does not change how later opcodes
          // are read.
          if (v > 5) fail("pickle protocol " + std::to_string(v) + " is not supported");
          break;
        }
        case 0x95: {  // FRAME: framing only; the frame must lie within the data
          uint64_t n = le(8);
          // pos_ stays where it is: the frame's contents are read as ordinary opcodes by the loop.
          need(n);
          break;
        }
        case '.': {
          Node* root = pop();
          return root;
        }
        // A mark is no stack entry, just the height at this moment, so nodes never have to be told
        // apart from marks.
        case '(': marks_.push_back(stack_.size()); break;
        case '0':
          // With nothing above the latest mark, POP removes the mark itself. pop_mark() then
          // returns no items, and it fails when there is no mark either.
          if (stack_.size() > floor()) stack_.pop_back();
          else pop_mark();
          break;
        case '1': pop_mark(); break;
        // Pushes the same pointer again, which makes the object shared, as a memo reference would.
        case '2': push(top()); break;

        case 'N': push(make(Kind::None)); break;
        case 0x88: push(bool_node(true)); break;
        case 0x89: push(bool_node(false)); break;
        case 'I': {
          auto t = line();
          // INT also carries booleans: exactly "00" and "01" are False and True, while "0" and "1"
          // are integers.
          if (t == "00") push(bool_node(false));
          else if (t == "01") push(bool_node(true));
          else push(int_node(parse_decimal(t)));
          break;
        }
        case 'L': {
          auto t = line();
          // One trailing L, the way Python 2 wrote long integers, is dropped; the rest has to be
          // plain decimal.
          if (!t.empty() && t.back() == 'L') t.remove_suffix(1);
          push(int_node(parse_decimal(t)));
          break;
        }
        // le() gives an unsigned number, so the casts through 32 bits restore the sign: FF FF FF
        // FF becomes -1. The one-byte and two-byte forms below are unsigned and need no such step.
        case 'J': push(int_node(static_cast<int32_t>(static_cast<uint32_t>(le(4))))); break;
        case 'K': push(int_node(static_cast<int64_t>(le(1)))); break;
        case 'M': push(int_node(static_cast<int64_t>(le(2)))); break;
        case 0x8a: push(int_node(parse_long(take(le(1), "integer")))); break;
        case 0x8b: {
          // The length is a signed 32-bit field, so it is tested for being negative before it is
          // widened to the unsigned count that take() wants.
          int64_t n = static_cast<int32_t>(static_cast<uint32_t>(le(4)));
          if (n < 0) fail("pickle LONG4 has a negative length");
          push(int_node(parse_long(take(static_cast<uint64_t>(n), "integer"))));
          break;
        }
        case 'G': {
          uint64_t bits = 0;
          // BINFLOAT is big-endian, unlike the integers, so le() cannot be used. The bytes 3F F0
          // followed by six zeros give 0x3FF0000000000000, which is 1.0.
          for (char c : take(8, "float")) bits = (bits << 8) | static_cast<unsigned char>(c);
          Node* n = make(Kind::Float);
          std::memcpy(&n->f, &bits, 8);
          push(n);
          break;
        }
        case 'F': {
          std::string t(line());
          char* end = nullptr;
          double d = std::strtod(t.c_str(), &end);
          // strtod stops at the first character it cannot use, so the end pointer must reach the
          // end of the line: "1.5x" is refused, as is a line with a zero byte inside.
          if (t.empty() || end != t.c_str() + t.size()) fail("pickle float text is not a number");
          Node* n = make(Kind::Float);
          n->f = d;
          push(n);
          break;
        }
        // The three text forms differ only in the width of their length. UTF-8 is not checked here
        // but in text(), when the value is converted.
        case 'X': push_text(take(le(4), "text")); break;
        case 0x8c: push_text(take(le(1), "text")); break;
        case 0x8d: push_text(take(le(8), "text")); break;
        case 'B': push_bytes(take(le(4), "bytes")); break;
        case 'C': push_bytes(take(le(1), "bytes")); break;
        case 0x8e: push_bytes(take(le(8), "bytes")); break;

        case ']': push(make(Kind::List)); break;
        case '}': push(make(Kind::Dict)); break;
        case ')': push(make(Kind::Tuple)); break;
        case 'l': {
          auto items = pop_mark();
          Node* n = make(Kind::List);
          n->items = std::move(items);
          push(n);
          break;
        }
        case 't': {
          auto items = pop_mark();
          Node* n = make(Kind::Tuple);
          n->items = std::move(items);
          push(n);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          // The opcode gives the size: 0x85 is one item, 0x87 three. No mark is involved.
          size_t k = op - 0x84;
          Node* n = make(Kind::Tuple);
          n->items.resize(k);
          // Filled from the back, since the item on top of the stack is the tuple's last.
          for (size_t j = k; j-- > 0;) n->items[j] = pop();
          push(n);
          break;
        }
        case 'd': {
          auto items = pop_mark();
          // A dict is kept as a flat run of key, value, key, value. Every opcode that adds to it
          // keeps the count even, which convert_dict() builds on. Repeated keys stay in the run
          // until then.
          if (items.size() % 2) fail("pickle DICT has an odd number of items");
          Node* n = make(Kind::Dict);
          n->items = std::move(items);
          push(n);
          break;
        }
        case 'a': {
          Node* v = pop();
          // The list stays on the stack. Since it is changed in place, memo entries that point to
          // it see the new item, and this is also how a list can come to contain itself.
          Node* l = top();
          if (l->kind != Kind::List) fail("pickle APPEND to something that is not a list");
          l->items.push_back(v);
          break;
        }
        case 'e': {
          auto items = pop_mark();
          // pop_mark() has closed the mark by now, so top() can reach the list that was pushed
          // before it.
          Node* l = top();
          if (l->kind != Kind::List) fail("pickle APPENDS to something that is not a list");
          l->items.insert(l->items.end(), items.begin(), items.end());
          break;
        }
        case 's': {
          // The value was pushed last and comes off first, with the key beneath it.
          Node* v = pop();
          Node* k = pop();
          Node* d = top();
          if (d->kind != Kind::Dict) fail("pickle SETITEM on something that is not a dict");
          d->items.push_back(k);
          d->items.push_back(v);
          break;
        }
        case 'u': {
          auto items = pop_mark();
          if (items.size() % 2) fail("pickle SETITEMS has an odd number of items");
          Node* d = top();
          if (d->kind != Kind::Dict) fail("pickle SETITEMS on something that is not a dict");
          d->items.insert(d->items.end(), items.begin(), items.end());
          break;
        }

        // Storing leaves the object on the stack. An index used again replaces the earlier entry,
        // while references already pushed keep their node.
        case 'p': memo_[parse_index(line())] = top(); break;
        case 'q': memo_[le(1)] = top(); break;
        case 'r': memo_[le(4)] = top(); break;
        case 0x94: {
          // MEMOIZE carries no index; the number of entries so far is the next one. In a pickle
          // that stores only this way, the entries are 0, 1, 2 and so on.
          uint64_t idx = memo_.size();
          memo_[idx] = top();
          break;
        }
        case 'g': push(memo_get(parse_index(line()))); break;
        case 'h': push(memo_get(le(1))); break;
        case 'j': push(memo_get(le(4))); break;

        case 'c': {
          auto module = line();
          auto gname = line();
          push(global(module, gname));
          break;
        }
        case 0x93: {
          // The name is on top, with its module beneath. Both must be texts because the views are
          // compared directly.
          Node* gname = pop();
          Node* module = pop();
          if (gname->kind != Kind::Text || module->kind != Kind::Text) fail("pickle STACK_GLOBAL needs two texts");
          push(global(module->view, gname->view));
          break;
        }
        case 'i': {  // INST names its class inline: refuse it by name
          auto module = line();
          auto gname = line();
          fail(refused_global(module, gname, " (INST)"));
        }
        // The id is an ordinary tuple built by earlier opcodes; it is replaced on the stack by the
        // storage record it describes.
        case 'Q': push(persistent(pop())); break;
        case 'R': {
          // Arguments come off before the callable, the reverse of the order in which they were
          // pushed.
          Node* args = pop();
          Node* fn = pop();
          push(reduce(fn, args));
          break;
        }
        case 0x81: {  // NEWOBJ: only OrderedDict()
          Node* args = pop();
          Node* cls = pop();
          // The kind is tested before `global` is read, since that field has a default value in
          // nodes of other kinds.
          if (cls->kind != Kind::Global || cls->global != Global::OrderedDict || args->kind != Kind::Tuple ||
              !args->items.empty())
            fail("refused NEWOBJ: only an empty collections.OrderedDict may be built this way");
          Node* n = make(Kind::Dict);
          n->ordered = true;
          push(n);
          break;
        }
        case 0x92: {  // NEWOBJ_EX: only OrderedDict()
          Node* kwargs = pop();
          Node* args = pop();
          Node* cls = pop();
          if (cls->kind != Kind::Global || cls->global != Global::OrderedDict || args->kind != Kind::Tuple ||
              !args->items.empty() || kwargs->kind != Kind::Dict || !kwargs->items.empty())
            fail("refused NEWOBJ_EX: only an empty collections.OrderedDict may be built this way");
          Node* n = make(Kind::Dict);
          n->ordered = true;
          push(n);
          break;
        }
        case 'b': {
          // A state dict's OrderedDict carries attributes (its _metadata):
          // they are not weights and are dropped. Nothing else takes BUILD.
          Node* state = pop();
          // top() leaves the dict in place as the result of BUILD. The state node is attached to
          // nothing by this opcode, so it adds nothing to the converted value.
          Node* obj = top();
          if (obj->kind != Kind::Dict || !obj->ordered)
            fail("refused BUILD: only the attributes of a collections.OrderedDict may be set");
          if (state->kind != Kind::Dict && state->kind != Kind::None && state->kind != Kind::Tuple)
            fail("refused BUILD: the state of an OrderedDict must be a dict");
          break;
        }
        case 'o': fail("refused opcode OBJ: a weight file may hold only tensors and plain values");
        case 'P': fail("refused opcode PERSID: only storages may be referred to, by BINPERSID");
        case 0x82:
        case 0x83:
        case 0x84:
          fail(std::string("refused opcode ") + name + ": the extension registry is not available");
        case 0x8f:
        case 0x90:
        case 0x91: fail(std::string("refused opcode ") + name + ": sets are not supported in weight files");
        case 'S':
        case 'T':
        case 'U':
        case 'V':
        case 0x96:
        case 0x97:
        case 0x98: fail(std::string("refused opcode ") + name + ": not used by weight files");
        default: {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", op);
          // pos_ has already moved past the opcode, hence the one less.
          fail(std::string("pickle holds an unknown opcode ") + hex + " at offset " + std::to_string(pos_ - 1));
        }
      }
    }
  }

  void push_text(std::string_view v) {
    Node* n = make(Kind::Text);
    n->view = v;
    push(n);
  }
  // Raw bytes stay a view until conversion, unlike those decoded from text, which own a buffer.
  // count() and convert() tell the two apart by is_owned.
  void push_bytes(std::string_view v) {
    Node* n = make(Kind::Bytes);
    n->view = v;
    push(n);
  }

  // ('storage', torch.<X>Storage, key, location, numel): a storage record.
  Node* persistent(Node* pid) {
    // The item count is tested before any item is touched, and each item's kind before its
    // contents. The location has to be a text but is otherwise unused.
    if (pid->kind != Kind::Tuple || pid->items.size() != 5 || pid->items[0]->kind != Kind::Text ||
        pid->items[0]->view != "storage")
      fail("refused persistent id: only ('storage', <storage class>, key, location, numel) is accepted");
    Node* cls = pid->items[1];
    Node* key = pid->items[2];
    Node* loc = pid->items[3];
    Node* numel = pid->items[4];
    if (cls->kind != Kind::Global || cls->global != Global::StorageClass || key->kind != Kind::Text ||
        loc->kind != Kind::Text || numel->kind != Kind::Int)
      fail("refused persistent id: only ('storage', <storage class>, key, location, numel) is accepted");
    if (numel->i < 0) fail("storage " + std::string(key->view) + " has a negative size");
    DType dtype = static_cast<DType>(cls->index);
    std::string k(key->view);
    auto it = storage_index_.find(k);
    // A key is looked up at its first mention only, so many tensors over one storage share a
    // single slot and a single load.
    if (it == storage_index_.end()) {
      auto st = lookup_(k, dtype, numel->i);
      // Added once per distinct key. The sum feeds the copy allowance, so naming a storage again
      // does not raise it.
      storage_bytes_ += st ? st->bytes.size() : 0;
      storages_.push_back({dtype, numel->i, std::move(st)});
      it = storage_index_.emplace(k, static_cast<int32_t>(storages_.size() - 1)).first;
    } else {
      // The first reference fixes type and size: a key met as 10 floats cannot come back as 20,
      // because tensors are checked against the slot's numel.
      const auto& prev = storages_[it->second];
      if (prev.dtype != dtype || prev.numel != numel->i)
        fail("storage " + k + " is referred to with two different types or sizes");
    }
    Node* n = make(Kind::Storage);
    n->index = it->second;
    return n;
  }

  static bool is_empty_tuple(const Node* n) { return n->kind == Kind::Tuple && n->items.empty(); }

  // Reads a size or a stride. Negative values are refused, so the farthest element of a view is
  // the one with the highest index in every dimension, and the extent check need not look for a
  // lowest one.
  std::vector<int64_t> int_tuple(Node* n, const char* what) {
    if (n->kind != Kind::Tuple) fail(std::string("tensor ") + what + " is not a tuple");
    if (n->items.size() > kMaxDims) fail(std::string("tensor has more than ") + std::to_string(kMaxDims) + " dimensions");
    std::vector<int64_t> out;
    for (Node* x : n->items) {
      if (x->kind != Kind::Int) fail(std::string("tensor ") + what + " holds a non-integer");
      if (x->i < 0) fail(std::string("tensor ") + what + " holds a negative value");
      out.push_back(x->i);
    }
    return out;
  }

  // No foreign code is called: each allowed global has its own branch that checks the arguments
  // and builds the resulting node directly.
  Node* reduce(Node* fn, Node* args) {
    if (fn->kind != Kind::Global) fail("refused REDUCE: only allowed globals may be called");
    if (args->kind != Kind::Tuple) fail("pickle REDUCE arguments are not a tuple");
    auto& a = args->items;
    switch (fn->global) {
      case Global::CodecsEncode: {
        if (a.size() != 2 || a[0]->kind != Kind::Text || a[1]->kind != Kind::Text)
          fail("refused _codecs.encode call: expected (text, 'latin1')");
        // Both spellings name the same encoding. The refused name is cut to 40 bytes to keep the
        // message short.
        if (a[1]->view != "latin1" && a[1]->view != "latin-1")
          fail("refused _codecs.encode with encoding '" + std::string(a[1]->view.substr(0, 40)) + "': only latin1 is used for bytes");
        Node* n = make(Kind::Bytes);
        // Decoded once, into the buffer the value keeps; the text's pages go
        // as the decoder passes them (they come back from the file should a
        // memo reference read the text again).
        n->owned = latin1_from_utf8(a[0]->view, release_);
        n->is_owned = true;
        if (release_) release_(a[0]->view);  // the pages straddling the decoder's stretches
        return n;
      }
      case Global::Bytes: {
        if (!a.empty()) fail("refused builtins.bytes call with arguments: only bytes() is accepted");
        return make(Kind::Bytes);
      }
      case Global::OrderedDict: {
        if (!a.empty()) fail("refused collections.OrderedDict call with arguments: only OrderedDict() is accepted");
        Node* n = make(Kind::Dict);
        n->ordered = true;
        return n;
      }
      case Global::RebuildTensor: return rebuild_tensor(a);
      case Global::RebuildParameter: {
        if (a.size() != 3 || a[0]->kind != Kind::Tensor || a[1]->kind != Kind::Bool || a[2]->kind != Kind::Dict)
          fail("torch._utils._rebuild_parameter expects (tensor, requires_grad, hooks)");
        Node* n = make(Kind::Tensor);
        // The tensor's record is copied to a slot of its own, so the plain tensor, which the memo
        // may still refer to, keeps its own flags. The hooks must be a dict, but what it holds is
        // not looked at.
        tensors_.push_back(tensors_[a[0]->index]);
        tensors_.back().is_parameter = true;
        tensors_.back().requires_grad = a[1]->i != 0;
        n->index = static_cast<int32_t>(tensors_.size() - 1);
        return n;
      }
      case Global::StorageClass: fail("refused call of a storage class: storages come only from persistent ids");
    }
    fail("refused REDUCE");
  }

  // Arguments in order: storage, offset, size, stride, requires_grad, hooks and, when there are
  // seven, metadata, which may only be None or an empty dict. Offset and strides count elements,
  // not bytes.
  Node* rebuild_tensor(const std::vector<Node*>& a) {
    if (a.size() != 6 && a.size() != 7)
      fail("torch._utils._rebuild_tensor_v2 expects 6 or 7 arguments, got " + std::to_string(a.size()));
    if (a[0]->kind != Kind::Storage) fail("tensor storage is not a storage record");
    if (a[1]->kind != Kind::Int || a[1]->i < 0) fail("tensor storage offset is not a non-negative integer");
    if (a[4]->kind != Kind::Bool) fail("tensor requires_grad is not a boolean");
    if (a[5]->kind != Kind::Dict) fail("tensor backward hooks are not a dict");
    if (a.size() == 7 && a[6]->kind != Kind::None && !(a[6]->kind == Kind::Dict && a[6]->items.empty()))
      fail("tensor metadata is not supported in weight files");
    const auto& st = storages_[a[0]->index];
    TensorValue t;
    t.storage = st.storage;
    t.offset = a[1]->i;
    t.shape = int_tuple(a[2], "size");
    t.stride = int_tuple(a[3], "stride");
    if (t.shape.size() != t.stride.size()) fail("tensor size and stride differ in length");
    t.requires_grad = a[4]->i != 0;
    // Every element the view can reach must lie inside its storage.
    int64_t numel = 1, last = t.offset;
    bool overflow = false;
    // Offset 2, size (2, 3) and stride (3, 1) give numel 6 and last = 2 + 1*3 + 2*1 = 7, so the
    // storage needs at least 8 elements. A dimension of 0 leaves `last` alone, as (0 - 1) * stride
    // would pull it backwards.
    for (size_t d = 0; d < t.shape.size(); ++d) {
      overflow |= !mul_ok(numel, t.shape[d], numel);
      if (t.shape[d] > 0) {
        int64_t step;
        overflow |= !mul_ok(t.shape[d] - 1, t.stride[d], step) || !add_ok(last, step, last);
      }
    }
    // Tested before the comparisons below, which would mean nothing on wrapped numbers. A size
    // whose product overflows is refused even if a later dimension is 0.
    if (overflow) fail("tensor extent overflows");
    // An empty tensor reaches no element, so only its offset matters, and it may equal the
    // storage's size: offset 10 in 10 elements passes when numel is 0, and 11 does not.
    if (t.offset > st.numel || (numel > 0 && last >= st.numel))
      fail("tensor extent (offset " + std::to_string(t.offset) + ", last element " + std::to_string(last) +
           ") lies outside its storage of " + std::to_string(st.numel) + " elements");
    Node* n = make(Kind::Tensor);
    tensors_.push_back(std::move(t));
    n->index = static_cast<int32_t>(tensors_.size() - 1);
    return n;
  }

  // ------------------------------------------------------------ conversion
  void count(Node* n, int depth) {
    // The root is at depth 0, so a node at depth 1000 passes and one at 1001 does not.
    if (depth > kMaxDepth) fail("pickle nests containers deeper than " + std::to_string(kMaxDepth) + " levels");
    // Stops exponential growth: a list holding the same list twice, repeated over 30 levels, has
    // few nodes but over a billion visits.
    if (++visits_ > visit_budget_) fail("pickle expands to too many objects through shared references");
    // The flag is set only while a container's own items are being walked, so meeting it again
    // means a cycle. A node shared by two siblings is not one, as the flag is cleared in between.
    if (n->on_path) fail("pickle holds a recursive structure");
    ++n->visits;
    switch (n->kind) {
      // Charged on the first visit too, since the view is copied into a string. Distinct texts do
      // not overlap in the pickle, so visiting each once costs at most its size, half of what the
      // allowance grants for it.
      case Kind::Text: spend(n->view.size()); break;
      case Kind::Bytes:
        // Decoded bytes are free once, because convert() moves the buffer out at the last visit;
        // three visits cost two copies. Raw bytes are copied out of the pickle every time and pay
        // every time.
        if (!n->is_owned || n->visits > 1) spend(n->is_owned ? n->owned.size() : n->view.size());
        break;
      case Kind::List:
      case Kind::Tuple:
      case Kind::Dict:
        n->on_path = true;
        for (Node* c : n->items) count(c, depth + 1);
        n->on_path = false;
        break;
      case Kind::Tensor: {
        // A view larger than its storage (a stride of 0), or one storage
        // shown by many tensors, would be copied out many times over.
        const TensorValue& t = tensors_[static_cast<size_t>(n->index)];
        // A 200-byte pickle with one 4-byte storage has an allowance of 2 * 204 + 1048576 =
        // 1048984. A stride-0 view of 1048576 Float32 elements exceeds 1048984 / 4 = 262246 and is
        // refused. Dividing the allowance avoids a product that could overflow.
        const uint64_t size = dtype_size(t.dtype());
        const auto numel = static_cast<uint64_t>(t.numel());
        if (numel > copy_budget_ / size)
          fail("pickle's tensors show more data than the file holds (a view larger than its storage, or one "
               "storage shown many times)");
        copy_budget_ -= numel * size;
        break;
      }
      // Globals and storage records are building material for REDUCE and BINPERSID. They may
      // remain on the stack or in the memo, but not where the root can reach them.
      case Kind::Global: fail("pickle leaves a global uncalled in the result");
      case Kind::Storage: fail("pickle leaves a bare storage in the result");
      default: break;
    }
  }
  // Compares before subtracting, since the allowance is unsigned and would wrap to a huge number.
  void spend(uint64_t n) {
    if (n > copy_budget_) fail("pickle expands to too much data through shared references");
    copy_budget_ -= n;
  }

  std::string text(Node* n) {
    // Surrogates pass through, as the host's pickler writes them, and take
    // the form a text holds them in (U+DC80..U+DCFF as their byte).
    if (!utf8::valid(n->view, /*surrogatepass=*/true)) fail("pickle text is not valid UTF-8");
    return utf8::from_surrogatepass(n->view);
  }

  // Builds a fresh value at each visit, so an object shared in the pickle appears as separate
  // values in the result. Recursion is bounded by the depth that count() has accepted.
  Value convert(Node* n) {
    switch (n->kind) {
      case Kind::None: return Value();
      case Kind::Bool: return Value(n->i != 0);
      case Kind::Int: return Value(n->i);
      case Kind::Float: return Value(n->f);
      case Kind::Text: return Value(text(n));
      case Kind::Bytes: {
        if (!n->is_owned) return Value(Bytes{std::string(n->view)});
        // The last visit takes the decoded data instead of copying it.
        if (--n->visits == 0) return Value(Bytes{std::move(n->owned)});
        return Value(Bytes{n->owned});
      }
      // The slot is copied, not moved, because the same tensor node may be reached again.
      case Kind::Tensor: return Value(tensors_[n->index]);
      case Kind::List: {
        List l;
        l.items.reserve(n->items.size());
        for (Node* c : n->items) l.items.push_back(convert(c));
        return Value(std::move(l));
      }
      case Kind::Tuple: {
        Tuple t;
        t.items.reserve(n->items.size());
        for (Node* c : n->items) t.items.push_back(convert(c));
        return Value(std::move(t));
      }
      case Kind::Dict: return convert_dict(n);
      default: fail("pickle result holds an unsupported object");
    }
  }

  // Dict keys follow the host's equality (1, 1.0 and True are one key): a
  // repeated key replaces the value and keeps its first place (Dict::set).
  Value convert_dict(Node* n) {
    Dict d;
    d.ordered_dict = n->ordered;
    d.items.reserve(n->items.size() / 2);
    for (size_t j = 0; j + 1 < n->items.size(); j += 2) {
      Value k = convert(n->items[j]);
      // Checked on the converted key, so the message can give the value's type name. Tuples are
      // let through.
      if (k.is<List>() || k.is<Dict>() || k.is<TensorValue>())
        fail(std::string("pickle dict key of type ") + k.type_name() + " is not supported");
      // Both halves of a repeated key's pair are converted even though the earlier value is
      // replaced, which keeps the visit counts of decoded bytes right.
      d.set(std::move(k), convert(n->items[j + 1]));
    }
    return Value(std::move(d));
  }

  // What the first persistent id for a key declared, with the storage the lookup returned for it.
  // The extent check relies on numel.
  struct StorageSlot {
    DType dtype;
    int64_t numel;
    std::shared_ptr<const Storage> storage;
  };

  std::string_view s_;
  size_t pos_ = 0;
  // This and release_ are references to the caller's functions, which must live as long as the
  // reader.
  const StorageLookup& lookup_;
  const std::function<void(std::string_view)>& release_;
  const char* op_name_ = "";
  std::deque<Node> arena_;
  // Pointers here, in marks-based item lists and in the memo do not own anything; the arena frees
  // all nodes together with the reader.
  std::vector<Node*> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Node*> memo_;
  // Tensors and storages live outside the nodes, which refer to them by index, so growth of these
  // vectors does not invalidate a node.
  std::vector<TensorValue> tensors_;
  std::vector<StorageSlot> storages_;
  std::unordered_map<std::string, int32_t> storage_index_;
  // visits_ counts up to its budget, while copy_budget_ is what remains and counts down.
  uint64_t visits_ = 0, visit_budget_ = 0, copy_budget_ = 0;
  uint64_t storage_bytes_ = 0;  // of the distinct storages named
};

}  // namespace

// The reader lives only for this call: nodes, memo and stack go with it on return or on an error,
// and a caller receives either a complete value or an exception.
Value unpickle(std::string_view pickle, const StorageLookup& storages,
               const std::function<void(std::string_view)>& release) {
  Reader r(pickle, storages, release);
  return r.run();
}

}  // namespace orvane::weights
