// The reader is the trust boundary: every hostile or damaged input ends in a
// WeightFileError that says what was refused, never in a crash, a read out of
// bounds or a call of anything outside the allow-list.
#include <gtest/gtest.h>

#include "weights_test_util.h"

using namespace orvane;
using namespace wt;
using namespace std::string_literals;

namespace {

// One input for the reader and the refusal it must meet. cases() builds the whole list, and the
// first test loads each entry in turn.
struct Case {
  const char* name;
  // Held as std::string because archives contain zero bytes, which would end a C string early.
  std::string data;     // the whole archive
  // Searched for as a substring, so it need only be specific enough that a refusal for some other
  // reason does not match.
  const char* message;  // part of the expected message
};

// Builds an archive with one float tensor whose claims and contents are set apart: numel_in_pid is
// what the pickle says the storage holds, record_elems decides how many bytes are really stored.
// With 8 and 4 the pickle asks for 32 bytes and the record has 16. `size` and `stride` are raw
// pickle opcodes, each of which must leave exactly one tuple on the stack: "K\x03\x85" pushes 3
// and wraps it, giving (3,).
std::string good_tensor_archive(int numel_in_pid, int record_elems, int offset, const std::string& size,
                                const std::string& stride) {
  // Four bytes an element, since the storage is declared as FloatStorage.
  std::string rec(static_cast<size_t>(record_elems) * 4, '\0');
  return archive(pickle(tensor_call(storage_pid("FloatStorage", "0", numel_in_pid), offset, size, stride)),
                 {{"data/0", rec}});
}

// A tuple of integers as a pickle writes it.
std::string int_tuple(const std::vector<int64_t>& xs) {
  // "(" sets a MARK and "t" gathers everything above it, so an empty list still gives a valid
  // empty tuple. The values are 64-bit because the overflow cases pass sizes such as 2^62.
  std::string out = "(";
  for (int64_t x : xs) out += long8(x);
  return out + "t";
}

// A tensor of `size` and `stride` at `offset` in a float storage of 4 elements.
std::string tensor_archive(int64_t offset, const std::vector<int64_t>& size, const std::vector<int64_t>& stride) {
  // The opcodes run as a stack program: the function, a MARK, then its arguments, which are
  // storage, offset, size, stride, False (\x89) and an empty OrderedDict. In ")Rt" the ")R" makes
  // that dictionary and "t" closes the argument tuple; the last "R" makes the call. The inner
  // tuples bring their own MARKs, so each "t" closes the nearest one and the order must stay as it
  // is.
  std::string call = global("torch._utils", "_rebuild_tensor_v2") + "(" + storage_pid("FloatStorage", "0", 4) +
                     long8(offset) + int_tuple(size) + int_tuple(stride) + "\x89" +
                     global("collections", "OrderedDict") + ")Rt" + "R";
  // 16 bytes are exactly the 4 floats the storage claims, so the record itself gives no reason to
  // refuse and the view's numbers decide.
  return archive(pickle(call), {{"data/0", std::string(16, '\0')}});
}

// Lists inside lists, `depth` levels in all: depth 3 gives "]]]aa", which builds [[[]]].
std::string nested_lists(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "]";
  // Starts at 1 because each "a" puts the top list into the one below it, and the outermost has
  // none below. One append more would underflow the stack and change the reason for the refusal.
  for (int i = 1; i < depth; ++i) body += "a";
  return archive(pickle(body));
}

// The table of refused inputs: foreign globals and calls first, then opcodes, tensor extents,
// storage records, lengths, nesting and sharing, text, and the archive around the pickle. A new
// case should be wrong in one way only, or the reader may stop at a different reason than the one
// expected.
std::vector<Case> cases() {
  // The TUPLE1 opcode: wraps the top of the stack in a one-element tuple, the form in which REDUCE
  // takes its arguments.
  std::string one = "\x85";
  // Worked numbers for the extent cases on 4 elements, where the last valid index is 3. Offset 2,
  // size 3, stride 1 reaches 2 + 2 = 4. Size (2, 2) with stride (3, 1) reaches 3 + 1 = 4. Sizes
  // 2^62 and 4 multiply to 2^64 although stride 0 touches one element. In the summed case each
  // dimension spans (2^31 - 1) * 2^32, which still fits in a signed 64-bit integer; only the sum
  // of the two does not.
  std::vector<Case> c = {
      {"os.system via REDUCE", archive(pickle(global("os", "system") + text("echo owned") + one + "R")),
       "refused global os.system"},
      {"builtins.eval", archive(pickle(global("builtins", "eval") + text("1+1") + one + "R")),
       "refused global builtins.eval"},
      {"posix.system via STACK_GLOBAL",
       archive(std::string("\x80\x04") + text("posix") + text("system") + op(0x93) + text("id") + one + "R."),
       "refused global posix.system"},
      {"INST on a foreign global", archive(pickle("(" + text("id") + "ios\nsystem\n")), "refused global os.system (INST)"},
      {"REDUCE on a foreign global", archive(pickle(global("subprocess", "Popen") + ")R")),
       "refused global subprocess.Popen"},
      {"torch global outside the list", archive(pickle(global("torch", "load") + ")R")), "refused global torch.load"},
      {"NEWOBJ on a foreign class", archive(pickle(global("collections", "Counter") + ")" + op(0x81))),
       "refused global collections.Counter"},
      {"NEWOBJ of OrderedDict with arguments",
       archive(pickle(global("collections", "OrderedDict") + "(" + text("x") + "t" + op(0x81))), "refused NEWOBJ"},
      {"OBJ", archive(pickle("(" + global("collections", "OrderedDict") + "o")), "refused opcode OBJ"},
      {"BUILD on a list", archive(pickle("]}b")), "refused BUILD"},
      {"EXT1", archive(pickle(op(0x82) + "\x01")), "refused opcode EXT1"},
      {"PERSID text id", archive(pickle("P0\n")), "refused opcode PERSID"},
      {"persistent id that is not a storage", archive(pickle("(" + text("module") + "tQ")), "refused persistent id"},
      {"storage class called directly", archive(pickle(global("torch", "FloatStorage") + ")R")),
       "refused call of a storage class"},
      {"_codecs.encode with another codec", archive(pickle(global("_codecs", "encode") + text("x") + text("rot13") + "\x86R")),
       "only latin1"},
      {"bytes with arguments", archive(pickle(global("builtins", "bytes") + "(" + int1(5) + "tR")), "only bytes()"},
      {"set", archive(pickle(op(0x8f))), "sets are not supported"},
      {"storage extent past its record", good_tensor_archive(4, 4, 2, "K\x03\x85", "K\x01\x85"),
       "lies outside its storage of 4 elements"},
      {"stride reaching past the storage", good_tensor_archive(4, 4, 0, "K\x02K\x02\x86", "K\x03K\x01\x86"),
       "lies outside its storage"},
      // The arithmetic of a view's extent is checked, a size of 0 included.
      {"size times stride beyond 64 bits past a size of 0",
       tensor_archive(0, {0, int64_t{1} << 62, 4}, {1, 4, 1}), "tensor extent overflows"},
      {"element count beyond 64 bits", tensor_archive(0, {int64_t{1} << 62, 4}, {0, 0}), "tensor extent overflows"},
      {"element count beyond 64 bits before a size of 0",
       tensor_archive(0, {int64_t{1} << 32, int64_t{1} << 32, 0}, {0, 0, 0}), "tensor extent overflows"},
      {"offset plus extent beyond 64 bits", tensor_archive(INT64_MAX, {2}, {1}), "tensor extent overflows"},
      {"extent summed over sizes beyond 64 bits",
       tensor_archive(0, {int64_t{1} << 31, int64_t{1} << 31}, {int64_t{1} << 32, int64_t{1} << 32}),
       "tensor extent overflows"},
      {"offset past an empty view's storage", tensor_archive(5, {0}, {1}), "offset 5"},
      {"record shorter than the storage", good_tensor_archive(8, 4, 0, "K\x02\x85", "K\x01\x85"),
       "storage record data/0 holds 16 bytes, but 8 elements"},
      {"missing record", archive(pickle(tensor_call(storage_pid("FloatStorage", "7", 1), 0, ")", ")"))),
       "storage record data/7 is missing"},
      {"huge storage size", archive(pickle(tensor_call("(" + text("storage") + global("torch", "DoubleStorage") + text("0") +
                                                            text("cpu") + op(0x8a) + "\x08" + le(uint64_t{1} << 62, 8) + "tQ",
                                                        0, ")", ")")),
                                    {{"data/0", ""}}),
       "storage record data/0 holds 0 bytes"},
      {"same storage with two dtypes",
       archive(pickle("(" + tensor_call(storage_pid("FloatStorage", "0", 1), 0, ")", ")") +
                      tensor_call(storage_pid("IntStorage", "0", 1), 0, ")", ")") + "l"),
               {{"data/0", std::string(4, '\0')}}),
       "two different types or sizes"},
      {"text of length 2^40", archive(pickle(op(0x8d) + le(uint64_t{1} << 40, 8) + "abc")),
       "length 1099511627776 runs past the end"},
      {"bytes of length 2^40", archive(pickle(op(0x8e) + le(uint64_t{1} << 40, 8))), "runs past the end"},
      {"BINUNICODE past the end", archive(pickle("X" + le(100, 4) + "abc")), "runs past the end"},
      {"100 000 nested lists", nested_lists(100000), "deeper than 1000 levels"},
      {"recursive list", archive(pickle("]q\0h\0a"s)), "recursive structure"},
      {"exponential sharing", [] {
         // Begins with a list of one text. Each round stores the top list in memo slot 0 and
         // builds a new list naming it twice, so 60 rounds of 8 bytes stand for 2^60 texts.
         std::string body = "]" + text("x") + "a";
         // The s suffix keeps the whole literal; as a plain C string it would end at the first \0.
         for (int i = 0; i < 60; ++i) body += "q\0(h\0h\0l"s;
         return archive(pickle(body));
       }(),
       "through shared references"},
      {"memo index never stored", archive(pickle("h\x05")), "memo entry 5, which was never stored"},
      {"stack underflow", archive(pickle("a")), "stack underflow"},
      {"MARK missing", archive(pickle("]e")), "no MARK"},
      {"pickle without STOP", archive(kProto + "N"), "pickle is truncated"},
      {"integer wider than 64 bits", archive(pickle(op(0x8a) + "\x09" + std::string(9, '\x7f'))), "too large for 64 bits"},
      {"invalid UTF-8 text", archive(pickle(text("\xff\xfe"))), "not valid UTF-8"},
      {"bytes text beyond latin-1", archive(pickle(global("_codecs", "encode") + text("\xe2\x9c\x93") + text("latin1") + "\x86R")),
       "not latin-1"},
      {"bytes text cut inside a character",
       archive(pickle(global("_codecs", "encode") + text(std::string(40, 'a') + "\xc3") + text("latin1") + "\x86R")),
       "bytes value is not latin-1 text"},
      {"bytes text with a stray continuation byte",
       archive(pickle(global("_codecs", "encode") + text(std::string(20, 'a') + "\xa9" + std::string(20, 'b')) +
                      text("latin1") + "\x86R")),
       "bytes value is not latin-1 text"},
      {"unknown opcode", archive(pickle(op(0xf0))), "unknown opcode 0xf0"},
      {"protocol 6", archive("\x80\x06N."), "protocol 6 is not supported"},
      {"global left uncalled", archive(pickle(global("collections", "OrderedDict"))), "global uncalled"},
      {"tensor of 65 dimensions", good_tensor_archive(1, 1, 0, "(" + [] { std::string s; for (int i = 0; i < 65; ++i) s += int1(1); return s; }() + "t",
                                                      "(" + [] { std::string s; for (int i = 0; i < 65; ++i) s += int1(1); return s; }() + "t"),
       "more than 64 dimensions"},
      {"not a zip", "just some text that is long enough to be a file", "not a zip archive"},
      {"zip without data.pkl", [] {
         // The writer hands its output to the callback piece by piece, so `out` is complete only
         // after finish(), which must come before the return.
         std::string out;
         weights::zip::Writer w([&](const char* p, size_t n) { out.append(p, n); });
         w.add("archive/other", "x");
         w.finish();
         return out;
       }(),
       "holds no data.pkl"},
      {"big-endian byte order", archive(pickle("N"), {{"byteorder", "big"}}), "byte order 'big' is not supported"},
  };
  return c;
}

}  // namespace

// Loads every case from memory and checks both ends of the message: the reason inside it and the
// prefix that stands where load() would put a path.
TEST(WeightsHostile, EachIsRefusedWithItsReason) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    try {
      weights::load_bytes(c.data);
      // Reached only when nothing was thrown. It does not end the test, so the remaining cases
      // still run; an exception of another type is not caught here and fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      // rfind from position 0 can match only at the very start, which makes this a prefix check.
      EXPECT_EQ(m.rfind("weight data: ", 0), 0u) << m;
    }
  }
}

// Starts from an archive the library itself saved, with a tensor in its own record and a bytes
// value, then cuts it at every length and flips single bits.
TEST(WeightsHostile, TruncatedOrDamagedArchives) {
  auto s = storage_of<float>(DType::Float32, {1, 2, 3, 4, 5, 6});
  Dict d;
  d.items.emplace_back(Value("t"), Value(contiguous(s, {2, 3})));
  d.items.emplace_back(Value("b"), Value(Bytes{"payload\xff"}));
  std::string good = weights::save_bytes(Value(d));
  // Every prefix of a valid archive is refused cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    // n runs from 0, the empty input, to one byte short of the whole, so the valid archive itself
    // is not among the prefixes.
    EXPECT_THROW(weights::load_bytes(std::string_view(good).substr(0, n)), weights::WeightFileError) << n;
  }
  // A flipped bit in a storage record or in the pickle fails its CRC.
  auto entries = weights::zip::read_directory(good);
  // Taken by position, so the name is asserted next: if the order of members changed, the flip
  // below would land in some other member.
  const auto& rec = entries[2];
  ASSERT_EQ(rec.name, "archive/data/0");
  // The record's first byte, then a byte a little way into the first member, so both kinds of
  // content are covered.
  for (size_t pos : {size_t{rec.data_offset}, size_t{entries[0].data_offset + 3}}) {
    std::string bad = good;
    // Flips one bit and keeps the length. In the record it turns the low byte of 1.0f from 0x00 to
    // 0x40, still an ordinary float (about 1.0000076), so only the checksum can tell.
    bad[pos] ^= 0x40;
    try {
      weights::load_bytes(bad);
      ADD_FAILURE() << "accepted a damaged member at " << pos;
    } catch (const weights::WeightFileError& e) {
      EXPECT_NE(std::string(e.what()).find("CRC mismatch"), std::string::npos) << e.what();
    }
  }
}

// Patches the directory of a valid archive in place; the member's data and the archive's length
// stay as they were.
TEST(WeightsHostile, MemberTruncatedInsideItsArchive) {
  // A directory that claims a member longer than the bytes before the
  // directory: the extent check refuses it before any read.
  std::string a = archive(pickle("N"), {{"data/0", std::string(100, 'x')}});
  auto entries = weights::zip::read_directory(a);
  // Patch the central directory size field of data/0 to run past the file.
  std::string name = "archive/data/0";
  // The member's name also stands in its local header, ahead of its data. Searching from the last
  // member's data onwards skips that copy and finds the directory's.
  size_t pos = a.find(name, entries.back().data_offset);  // central entries come after the last member
  ASSERT_NE(pos, std::string::npos);
  // A central directory entry has 46 fixed bytes before the name, so this is where the entry
  // starts.
  size_t hdr = pos - 46;
  // 2^31 still fits the 4-byte size field and is far more than this small archive holds.
  std::string big = le(uint64_t{1} << 31, 4);
  // Offset 20 is the compressed size and 24 the uncompressed one. Both get the same value, so that
  // they still agree with each other, and four bytes replace four, so no other offset moves.
  a.replace(hdr + 20, 4, big);
  a.replace(hdr + 24, 4, big);
  try {
    weights::load_bytes(a);
    ADD_FAILURE() << "accepted";
  } catch (const weights::WeightFileError& e) {
    EXPECT_NE(std::string(e.what()).find("zip member archive/data/0 is truncated"), std::string::npos) << e.what();
  }
}

// The same kind of refusal through load(), where the message begins with the file's path instead
// of "weight data".
TEST(WeightsHostile, FileErrorsNameTheFile) {
  auto path = temp_dir() / "evil.pt";
  write_file(path, archive(pickle(global("os", "system") + text("id") + "\x85R")));
  try {
    weights::load(path.string());
    ADD_FAILURE();
  } catch (const weights::WeightFileError& e) {
    // Compares the whole message, not a part of it, so any change to the wording of this refusal
    // must be made here too.
    EXPECT_EQ(std::string(e.what()), path.string() + ": refused global os.system: a weight file may hold only tensors and plain values");
  }
}
