// Interop with Python's torch (Debian's python3-torch) in both directions.
#include <gtest/gtest.h>

#include "weights/archive.h"
#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

namespace {

// These tests exchange torch archives with a Python process: one side writes a file in the temp
// directory, the other loads it and compares it with values it builds itself. The Python scripts
// name files relatively while the C++ code goes through temp_dir(), so both must mean the same
// folder. Each script asserts on its own, and a non-zero exit fails the test with the script's
// output as the message. The steps inside a test are ordered, since later loads read files that
// earlier steps wrote.
const Value& get(const Value& d, std::string_view key) {
  const Value* v = d.as<Dict>().find(key);
  // Throws because gtest's ASSERT macros need a function returning void. An uncaught exception
  // still fails the running test, and the message names the key.
  if (!v) throw std::runtime_error("missing key " + std::string(key));
  return *v;
}

// T must have the byte width of the tensor's dtype. The vector's length comes from dividing by
// sizeof(T), yet the copy moves every byte, so a mismatched T would give wrong values or overrun
// the vector.
template <typename T>
std::vector<T> values_of(const TensorValue& t) {
  // The bytes come in index order, not storage order, which is why a transposed view can be
  // compared with a plain list of values.
  std::string e = elements(t);
  std::vector<T> out(e.size() / sizeof(T));
  std::memcpy(out.data(), e.data(), e.size());
  return out;
}

// Python's test object, shared by both directions.
const char* kPythonObject = R"PY(
import collections, torch
def make():
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    sd = collections.OrderedDict()
    for name, dt in [('f32', torch.float32), ('f64', torch.float64), ('f16', torch.float16),
                     ('bf16', torch.bfloat16), ('i64', torch.int64), ('i32', torch.int32),
                     ('i16', torch.int16), ('i8', torch.int8), ('u8', torch.uint8), ('b', torch.bool)]:
        sd[name] = (torch.arange(6) % 5 - 2).to(dt).reshape(2, 3)
    return {'s': 'text \u2713', 'i': 3, 'big': 2**40, 'neg': -2**40, 'f': 1.5, 'b': True, 'n': None,
            'bytes': bytes(range(256)), 'empty': b'', 'list': [1, [2, 3], (4, 5)],
            'nested': {'a': {'b': [1.0]}}, 7: 'int key', 'sd': sd, 'base': base, 't': base.t(),
            'col': base[:, 1], 'scalar': base[1, 2], 'param': torch.nn.Parameter(torch.ones(2)),
            'model': torch.nn.Linear(2, 2).state_dict()}

def same(a, b, path='$'):
    assert type(a) is type(b), (path, type(a), type(b))
    if isinstance(a, torch.Tensor):
        assert a.dtype == b.dtype and a.shape == b.shape and a.stride() == b.stride(), path
        assert a.storage_offset() == b.storage_offset(), path
        assert torch.equal(a, b), path
        assert a.requires_grad == b.requires_grad, path
    elif isinstance(a, dict):
        assert list(a.keys()) == list(b.keys()), (path, list(a.keys()), list(b.keys()))
        for k in a:
            same(a[k], b[k], path + '.' + str(k))
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), path
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, path + '[%d]' % i)
    else:
        assert a == b, (path, a, b)
)PY";

}  // namespace

// Covers a full circle: Python writes, C++ reads and checks, then C++ writes the loaded value back
// and Python compares the two files. The second half also covers what has no direct check here,
// such as the half-precision values.
TEST(WeightsInterop, PythonWrittenReadsEqual) {
  std::string out;
  // The shared definitions are followed by a single call, so make() is the same function in both
  // scripts of this test. It stops here on failure because everything below needs py.pt.
  ASSERT_EQ(run_python(std::string(kPythonObject) + "torch.save(make(), 'py.pt')\n", out), 0) << out;
  Value v = weights::load((temp_dir() / "py.pt").string());
  // U+2713 in UTF-8 is E2 9C 93, so text is held as UTF-8 bytes.
  EXPECT_EQ(get(v, "s").as<std::string>(), "text \xE2\x9C\x93");
  EXPECT_EQ(get(v, "i").as<int64_t>(), 3);
  // 2^40 and its negative do not fit pickle's four-byte integer, so they exercise the
  // variable-length form.
  EXPECT_EQ(get(v, "big").as<int64_t>(), int64_t{1} << 40);
  EXPECT_EQ(get(v, "neg").as<int64_t>(), -(int64_t{1} << 40));
  EXPECT_EQ(get(v, "f").as<double>(), 1.5);
  EXPECT_TRUE(get(v, "b").as<bool>());
  EXPECT_TRUE(get(v, "n").is_none());
  std::string all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  EXPECT_EQ(get(v, "bytes").as<Bytes>().data, all256);
  // Checked by type as well as content: an empty text would also compare equal to "" but would not
  // be Bytes.
  EXPECT_TRUE(get(v, "empty").is<Bytes>());
  EXPECT_EQ(get(v, "empty").as<Bytes>().data, "");
  EXPECT_EQ(get(v, "list").as<List>().items[2].as<Tuple>().items[1].as<int64_t>(), 5);
  EXPECT_EQ(get(get(get(v, "nested"), "a"), "b").as<List>().items[0].as<double>(), 1.0);
  // The get() helper takes only text keys, so the integer key is looked up through a Value.
  EXPECT_EQ(v.as<Dict>().find(Value(7))->as<std::string>(), "int key");

  const auto& sd = get(v, "sd");
  EXPECT_TRUE(sd.as<Dict>().ordered_dict);
  ASSERT_EQ(sd.as<Dict>().size(), 10u);
  for (const auto& [k, t] : sd.as<Dict>().items) {
    SCOPED_TRACE(k.as<std::string>());
    EXPECT_EQ(t.as<TensorValue>().shape, (std::vector<int64_t>{2, 3}));
  }
  // arange(6) % 5 - 2 gives 0,1,2,3,4,0 less 2, hence -2,-1,0,1,2,-2. As bool, each non-zero value
  // becomes 1, leaving one 0 in third place.
  EXPECT_EQ(values_of<int64_t>(get(sd, "i64").as<TensorValue>()), (std::vector<int64_t>{-2, -1, 0, 1, 2, -2}));
  EXPECT_EQ(values_of<int8_t>(get(sd, "i8").as<TensorValue>()), (std::vector<int8_t>{-2, -1, 0, 1, 2, -2}));
  EXPECT_EQ(values_of<double>(get(sd, "f64").as<TensorValue>()), (std::vector<double>{-2, -1, 0, 1, 2, -2}));
  // Read as uint8_t because std::vector<bool> is packed and has no data() to copy into.
  EXPECT_EQ(values_of<uint8_t>(get(sd, "b").as<TensorValue>()), (std::vector<uint8_t>{1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(get(sd, "f16").as<TensorValue>().dtype(), DType::Float16);
  EXPECT_EQ(get(sd, "bf16").as<TensorValue>().dtype(), DType::BFloat16);

  const auto& base = get(v, "base").as<TensorValue>();
  const auto& t = get(v, "t").as<TensorValue>();
  const auto& col = get(v, "col").as<TensorValue>();
  const auto& scalar = get(v, "scalar").as<TensorValue>();
  // Pointer identity is the point here: equal contents would also hold if each view had been
  // loaded with a copy of its own.
  EXPECT_EQ(t.storage.get(), base.storage.get());
  EXPECT_EQ(col.storage.get(), base.storage.get());
  // A 3x4 base has strides {4, 1}, and transposing swaps them. Element (0, 1) of t therefore sits
  // at 0*1 + 1*4 = 4, the second value expected below.
  EXPECT_EQ(t.stride, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(values_of<float>(t), (std::vector<float>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
  EXPECT_EQ(values_of<float>(col), (std::vector<float>{1, 5, 9}));
  // An empty shape means one element, not none: base[1, 2] is at 1*4 + 2 = 6.
  EXPECT_TRUE(scalar.shape.empty());
  EXPECT_EQ(values_of<float>(scalar), (std::vector<float>{6}));
  const auto& param = get(v, "param").as<TensorValue>();
  EXPECT_TRUE(param.is_parameter);
  EXPECT_TRUE(param.requires_grad);
  EXPECT_TRUE(get(v, "model").as<Dict>().ordered_dict);  // its _metadata attribute is dropped
  EXPECT_EQ(get(get(v, "model"), "weight").as<TensorValue>().shape, (std::vector<int64_t>{2, 2}));

  // Written back by the C++ writer, Python reads the very same object.
  weights::save(v, (temp_dir() / "cpp.pt").string());
  // same() walks types, keys, strides, offsets and values, but cannot tell shared storage from
  // equal copies, so the data pointers are compared separately.
  ASSERT_EQ(run_python(std::string(kPythonObject) + R"PY(
a = torch.load('py.pt')
b = torch.load('cpp.pt')
same(a, b)
assert b['t'].storage().data_ptr() == b['base'].storage().data_ptr()
assert type(b['param']) is torch.nn.Parameter and b['param'].requires_grad
assert type(b['empty']) is bytes and b['empty'] == b''
)PY",
                       out),
            0)
      << out;
}

TEST(WeightsInterop, CppWrittenLoadsInPython) {
  // Every dtype, views, shared storage and bytes, built here and checked there.
  Dict d;
  // Keyed by info.safetensors, whose texts must match the names list in the script below, such as
  // F32 or BOOL.
  for (const auto& info : weights::kDTypes) {
    auto s = std::make_shared<Storage>();
    s->dtype = info.dtype;
    // Six elements of patterned bytes starting 11, 48, 85, 122. The script recomputes the same
    // formula, so a change here must be made there too.
    for (size_t i = 0; i < 6 * dtype_size(info.dtype); ++i) s->bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    // A torch bool is stored as a byte of 0 or 1, so only the low bit is kept: 11, 48, 85 become
    // 1, 0, 1.
    if (info.dtype == DType::Bool)
      for (auto& c : s->bytes) c = static_cast<char>(c & 1);
    // Float data from arbitrary bytes may hold NaNs: compare raw bytes in Python.
    d.items.emplace_back(Value(info.safetensors), Value(contiguous(s, {3, 2})));
  }
  // One storage behind base, t and col. The script checks that t and base still share memory after
  // loading, which holds only if the storage is written once and referred to by both.
  auto f = storage_of<float>(DType::Float32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  d.items.emplace_back(Value("base"), Value(contiguous(f, {3, 4})));
  d.items.emplace_back(Value("t"), Value(view(f, 0, {4, 3}, {1, 4})));
  // Offset 1 and stride 4 pick elements 1, 5 and 9, the same as base[:, 1] in Python.
  d.items.emplace_back(Value("col"), Value(view(f, 1, {3}, {4})));
  TensorValue p = contiguous(storage_of<float>(DType::Float32, {1, 2}), {2});
  p.is_parameter = true;
  p.requires_grad = true;
  d.items.emplace_back(Value("param"), Value(p));
  std::string all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  d.items.emplace_back(Value("bytes"), Value(Bytes{all256}));
  d.items.emplace_back(Value("empty"), Value(Bytes{}));
  // -2^62 needs all eight bytes in the pickle.
  d.items.emplace_back(Value("big"), Value(int64_t{-1} << 62));
  weights::save(Value(d), (temp_dir() / "from_cpp.pt").string());

  std::string out;
  ASSERT_EQ(run_python(R"PY(
import torch
v = torch.load('from_cpp.pt')
names = ['F32', 'F64', 'F16', 'BF16', 'I64', 'I32', 'I16', 'I8', 'U8', 'BOOL']
dtypes = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64, torch.int32,
          torch.int16, torch.int8, torch.uint8, torch.bool]
for n, dt in zip(names, dtypes):
    t = v[n]
    assert t.dtype == dt and t.shape == (3, 2), n
    raw = bytes(t.contiguous().view(torch.uint8).flatten().tolist()) if dt != torch.bool else bytes(t.flatten().to(torch.uint8).tolist())
    size = t.element_size()
    want = bytes(((i * 37 + 11) & 0xFF) for i in range(6 * size))
    if dt == torch.bool:
        want = bytes(b & 1 for b in want)
    assert raw == want, n
base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
assert torch.equal(v['base'], base)
assert torch.equal(v['t'], base.t()) and v['t'].stride() == (1, 4)
assert torch.equal(v['col'], base[:, 1]) and v['col'].storage_offset() == 1
assert v['t'].storage().data_ptr() == v['base'].storage().data_ptr()
assert type(v['param']) is torch.nn.Parameter and v['param'].requires_grad
assert v['bytes'] == bytes(range(256)) and type(v['bytes']) is bytes
assert v['empty'] == b'' and type(v['empty']) is bytes
assert v['big'] == -(1 << 62)
print('ok')
)PY",
                       out),
            0)
      << out;
}

TEST(WeightsInterop, RestrictedPythonLoaderAcceptsOurStateDicts) {
  // A state dict without bytes: Python's weights_only loader takes it.
  Dict sd;
  // Without this flag the script's check for collections.OrderedDict would fail, as a plain dict
  // is a different type.
  sd.ordered_dict = true;
  sd.items.emplace_back(Value("weight"), Value(contiguous(storage_of<float>(DType::Float32, {1, 2, 3, 4}), {2, 2})));
  // The empty shape makes a zero-dimensional tensor holding one value, which Python sees as shape
  // ().
  sd.items.emplace_back(Value("num_batches_tracked"), Value(contiguous(storage_of<int64_t>(DType::Int64, {5}), {})));
  weights::save(Value(sd), (temp_dir() / "sd.pt").string());
  std::string out;
  ASSERT_EQ(run_python(R"PY(
import torch, collections
v = torch.load('sd.pt', weights_only=True)
assert type(v) is collections.OrderedDict
assert torch.equal(v['weight'], torch.tensor([[1., 2.], [3., 4.]]))
assert v['num_batches_tracked'].item() == 5 and v['num_batches_tracked'].shape == ()
)PY",
                       out),
            0)
      << out;
}

TEST(WeightsInterop, PickleBytesMatchPythons) {
  // The same value pickled by Python and by us gives the same data.pkl and
  // the same records (empty bytes aside, written through _codecs.encode on
  // purpose, so they are left out here).
  std::string out;
  // Saving to a buffer gives torch no file name, so its top folder is "archive". Storages are
  // numbered as first met: t is 0, the parameter w is 1 and h is 2, while tt reuses 0. That is why
  // three records are extracted.
  ASSERT_EQ(run_python(R"PY(
import torch, collections, io, zipfile
t = torch.arange(6, dtype=torch.float32).reshape(2, 3)
d = {'a': 1, 'b': b'xy\x00\xff', 't': t, 'tt': t.t(),
     'od': collections.OrderedDict([('w', torch.nn.Parameter(torch.ones(2)))]),
     'f': 1.5, 'n': None, 'l': [1, (2, 3), (4, 5, 6, 7)], 'h': torch.ones(2, dtype=torch.float16),
     'ints': [300, 70000, -5, 2**40, -2**40, 2**63 - 1, -2**63], 'long': list(range(1001)),
     'one': [0], 'k': list(range(1000)), 'd1000': {str(i): i for i in range(1000)},
     'd1001': {str(i): i for i in range(1001)}, 'd1': {'0': 0},
     'od1001': collections.OrderedDict((str(i), i) for i in range(1001)),
     'od1000': collections.OrderedDict((str(i), i) for i in range(1000))}
buf = io.BytesIO()
torch.save(d, buf)
z = zipfile.ZipFile(buf)
open('py.pkl', 'wb').write(z.read('archive/data.pkl'))
for i in range(3):
    open('py.rec%d' % i, 'wb').write(z.read('archive/data/%d' % i))
)PY",
                       out),
            0)
      << out;
  auto t = storage_of<float>(DType::Float32, {0, 1, 2, 3, 4, 5});
  TensorValue w = contiguous(storage_of<float>(DType::Float32, {1, 1}), {2});
  w.is_parameter = true;
  w.requires_grad = true;
  Dict od;
  od.ordered_dict = true;
  od.items.emplace_back(Value("w"), Value(w));
  List ints;
  for (int64_t i : {int64_t{300}, int64_t{70000}, int64_t{-5}, int64_t{1} << 40, -(int64_t{1} << 40),
                    INT64_MAX, INT64_MIN})
    ints.items.emplace_back(i);
  // Used with 1, 1000 and 1001 items, since pickle writes list items in batches of 1000 and a lone
  // item with its own opcode.
  auto range_list = [](int n) {
    List l;
    for (int i = 0; i < n; ++i) l.items.emplace_back(i);
    return l;
  };
  // Plain and ordered dicts are both tried at 1000 and 1001 items, because Python pickles an
  // OrderedDict through its reduce method rather than as a built-in dict.
  auto range_dict = [](int n, bool ordered) {
    Dict r;
    r.ordered_dict = ordered;
    for (int i = 0; i < n; ++i) r.items.emplace_back(Value(std::to_string(i)), Value(i));
    return r;
  };
  List longl = range_list(1001);
  // The bits of 1.0 in half precision, matching torch.ones above; the value is not 0.5.
  uint16_t one_half = 0x3C00;
  Dict d;
  // The order must follow the Python dict exactly, since it decides both the pickle's bytes and
  // the storage numbers. The explicit length 4 for "b" keeps the bytes from ending at the embedded
  // NUL.
  d.items = {{Value("a"), Value(1)},
             {Value("b"), Value(Bytes{std::string("xy\0\xff", 4)})},
             {Value("t"), Value(contiguous(t, {2, 3}))},
             {Value("tt"), Value(view(t, 0, {3, 2}, {1, 3}))},
             {Value("od"), Value(od)},
             {Value("f"), Value(1.5)},
             {Value("n"), Value()},
             {Value("l"), Value(List{{Value(1), Value(Tuple{{Value(2), Value(3)}}),
                                      Value(Tuple{{Value(4), Value(5), Value(6), Value(7)}})}})},
             {Value("h"), Value(contiguous(storage_of<uint16_t>(DType::Float16, {one_half, one_half}), {2}))},
             {Value("ints"), Value(ints)},
             {Value("long"), Value(longl)},
             {Value("one"), Value(range_list(1))},
             {Value("k"), Value(range_list(1000))},
             {Value("d1000"), Value(range_dict(1000, false))},
             {Value("d1001"), Value(range_dict(1001, false))},
             {Value("d1"), Value(range_dict(1, false))},
             {Value("od1001"), Value(range_dict(1001, true))},
             {Value("od1000"), Value(range_dict(1000, true))}};
  std::string a = weights::save_bytes(Value(d));
  auto entries = weights::zip::read_directory(a);
  std::string ours(weights::zip::member(a, entries[0]));
  write_file(temp_dir() / "cpp.pkl", ours);  // for pickletools when this fails
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print the binary pickles.
  EXPECT_TRUE(ours == read_file(temp_dir() / "py.pkl")) << "compare with pickletools: " << temp_dir() / "cpp.pkl";
  // Entry 0 is data.pkl and entry 1 is byteorder, so record i is entry 2 + i.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(weights::zip::member(a, entries[2 + i])), read_file(temp_dir() / ("py.rec" + std::to_string(i))));
}

TEST(WeightsInterop, LargeBytesBothWays) {
  // A few megabytes of bytes in runs of ASCII and of any byte value, as
  // embedded files are: Python reads ours equal, and we read Python's.
  const size_t n = size_t{3} << 20;
  std::string pattern(n, '\0');
  // Bit 12 of i switches every 4096 bytes between any value and ASCII. Byte 1 is 187 and stays so;
  // byte 4096 starts an ASCII block, so its 216 is masked to 88. The script repeats this in uint64
  // arithmetic.
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = ((i * 2654435761ull) >> 13) & 0xFF;
    pattern[i] = static_cast<char>((i >> 12) & 1 ? v & 0x7F : v);
  }
  Dict d;
  d.items.emplace_back(Value("file"), Value(Bytes{pattern}));
  weights::save(Value(d), (temp_dir() / "large_cpp.pt").string());
  std::string out;
  ASSERT_EQ(run_python(R"PY(
import numpy as np, torch
i = np.arange(3 << 20, dtype=np.uint64)
v = ((i * np.uint64(2654435761)) >> np.uint64(13)) & np.uint64(0xFF)
pattern = np.where((i >> np.uint64(12)) & np.uint64(1), v & np.uint64(0x7F), v).astype(np.uint8).tobytes()
d = torch.load('large_cpp.pt')
assert d['file'] == pattern, 'bytes differ'
torch.save({'file': pattern}, 'large_py.pt')
)PY",
                       out),
            0)
      << out;
  // This file was saved from the pattern Python computed itself, so reading it does not depend on
  // the C++ writer.
  Value back = weights::load((temp_dir() / "large_py.pt").string());
  EXPECT_TRUE(get(back, "file").as<Bytes>().data == pattern);
}

TEST(WeightsInterop, Zip64FormsLoadInPython) {
  // Every size and offset in its zip64 form, as for members over 4 GiB:
  // Python's zipfile and torch.load both take the archive.
  Dict d;
  d.items.emplace_back(Value("w"), Value(contiguous(storage_of<float>(DType::Float32, {1, 2, 3}), {3})));
  d.items.emplace_back(Value("b"), Value(Bytes{std::string("\x00\x80\xff", 3)}));
  std::string a;
  // The final 0 is the size limit above which zip64 forms are used, so even this tiny archive
  // takes them. Output arrives in pieces through the callback and must be appended in order.
  weights::write_archive(Value(d), "archive", [&](const char* p, size_t n) { a.append(p, n); }, 0);
  write_file(temp_dir() / "zip64.pt", a);
  std::string out;
  // testzip() reads every member and checks its CRC, returning None when all match, so the
  // container is checked before torch reads it.
  ASSERT_EQ(run_python(R"PY(
import torch, zipfile
z = zipfile.ZipFile('zip64.pt')
assert z.testzip() is None
v = torch.load('zip64.pt')
assert torch.equal(v['w'], torch.tensor([1., 2., 3.]))
assert v['b'] == b'\x00\x80\xff'
)PY",
                       out),
            0)
      << out;
}
