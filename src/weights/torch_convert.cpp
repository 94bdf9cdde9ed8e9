// Plain tensors <-> torch tensors (CPU), each side owning its memory.
#include <ATen/ATen.h>

#include <cstring>

#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

at::ScalarType scalar_type(DType d) {
  switch (d) {
    case DType::Float32: return at::kFloat;
    case DType::Float64: return at::kDouble;
    case DType::Float16: return at::kHalf;
    case DType::BFloat16: return at::kBFloat16;
    case DType::Int64: return at::kLong;
    case DType::Int32: return at::kInt;
    case DType::Int16: return at::kShort;
    case DType::Int8: return at::kChar;
    case DType::UInt8: return at::kByte;
    case DType::Bool: return at::kBool;
  }
  return at::kFloat;
}

DType dtype_of(at::ScalarType s) {
  switch (s) {
    case at::kFloat: return DType::Float32;
    case at::kDouble: return DType::Float64;
    case at::kHalf: return DType::Float16;
    case at::kBFloat16: return DType::BFloat16;
    case at::kLong: return DType::Int64;
    case at::kInt: return DType::Int32;
    case at::kShort: return DType::Int16;
    case at::kChar: return DType::Int8;
    case at::kByte: return DType::UInt8;
    case at::kBool: return DType::Bool;
    default: throw ValueError(std::string("tensors of dtype ") + c10::toString(s) + " cannot be stored in a weight file");
  }
}

}  // namespace

// Shape, stride and offset count elements, not bytes. They are checked against the storage before
// from_blob, which trusts the geometry it is given.
at::Tensor to_torch(const TensorValue& t) {
  if (!t.storage) throw ValueError("tensor has no storage");
  if (t.shape.size() != t.stride.size()) throw ValueError("tensor shape and stride differ in length");
  const auto size = static_cast<int64_t>(dtype_size(t.storage->dtype));
  int64_t numel_storage = static_cast<int64_t>(t.storage->bytes.size()) / size;
  // Same extent rule as the reader: every reachable element inside the storage.
  int64_t numel = 1, last = t.offset;
  // `last` becomes the highest element index reached: shape [2, 3], stride [3, 1] and offset 4
  // give 4 + 1*3 + 2*1 = 9, so the storage must hold at least 10 elements.
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (t.shape[d] < 0 || t.stride[d] < 0) throw ValueError("tensor has a negative size or stride");
    numel *= t.shape[d];
    if (t.shape[d] > 0) last += (t.shape[d] - 1) * t.stride[d];
  }
  auto options = at::TensorOptions().dtype(scalar_type(t.storage->dtype)).device(at::kCPU);
  at::Tensor out;
  // An empty tensor reaches no element, so its offset is not checked and its strides are not kept.
  if (numel == 0) {
    out = at::empty(t.shape, options);
  } else {
    if (t.offset < 0 || last >= numel_storage) throw ValueError("tensor elements lie outside its storage");
    auto* base = const_cast<char*>(t.storage->bytes.data()) + t.offset * size;
    // from_blob only borrows the bytes. The clone gives the result its own memory and lays the
    // elements out row by row, whatever the strides were.
    out = at::from_blob(base, t.shape, t.stride, options).clone(at::MemoryFormat::Contiguous);
  }
  // Set after the clone, so the result is a leaf with no history. Torch throws here for integer
  // and bool dtypes.
  if (t.requires_grad) out.set_requires_grad(true);
  return out;
}

TensorValue from_torch(const at::Tensor& t) {
  DType d = dtype_of(t.scalar_type());
  // The memcpy below needs the elements in row order without gaps; a transposed tensor, for
  // example, is repacked here.
  at::Tensor c = t.detach().to(at::kCPU).contiguous();
  auto st = std::make_shared<Storage>();
  st->dtype = d;
  st->bytes.resize(static_cast<size_t>(c.numel()) * dtype_size(d));
  if (c.numel() > 0) std::memcpy(st->bytes.data(), c.data_ptr(), st->bytes.size());
  TensorValue out;
  out.storage = std::move(st);
  out.shape = c.sizes().vec();
  out.stride = c.strides().vec();
  // Read from `t`, because the detached `c` no longer requires gradients.
  out.requires_grad = t.requires_grad();
  return out;
}

}  // namespace orvane::weights
