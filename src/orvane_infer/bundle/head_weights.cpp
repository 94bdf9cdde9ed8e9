/*
 * Checks the class count claimed by a name list, a caller or a checkpoint against the first
 * dimension of the stored classifier tensor, and throws RuntimeError when they disagree.
 * stored_rows does the lookup for every check and gives nullopt when it finds no usable tensor.
 * The check on unparsed text hands an excess to check_tag_rows, which builds the error.
 */
#include "orvane_infer/bundle/head_weights.h"

#include "common/errors.h"
#include "common/json.h"

namespace orvane::bundle {

std::optional<int64_t> stored_rows(const Value& state_dict, const char* key) {
  const Dict* d = state_dict.get_if<Dict>();
  const Value* v = d ? d->find(key) : nullptr;
  const TensorValue* t = v ? v->get_if<TensorValue>() : nullptr;
  // A zero-dimensional tensor has no shape[0] to read, so it ends as nullopt like a missing key.
  if (!t || t->shape.empty()) return std::nullopt;
  return t->shape[0];
}

namespace {

std::string rows_text(const std::optional<int64_t>& rows) {
  return rows ? std::to_string(*rows) + " rows" : std::string("no rows");
}

}  // namespace

void check_tag_rows(size_t names, const Value& state_dict, const std::string& names_origin,
                    const std::string& ckpt_origin) {
  const auto rows = stored_rows(state_dict, kTagRowsKey);
  // The match is exact in both directions, and an absent row count never matches, not even zero
  // names.
  if (rows && static_cast<uint64_t>(*rows) == names) return;
  throw RuntimeError("tag names file " + names_origin + " lists " + std::to_string(names) +
                     " names, but the tag classifier in " + ckpt_origin + " stores " + rows_text(rows) + " (" +
                     kTagRowsKey + ")");
}

void check_tag_names_text(std::string_view names_text, const Value& state_dict, const std::string& names_origin,
                          const std::string& ckpt_origin) {
  const auto items = json::count_list_items(names_text);
  const auto rows = stored_rows(state_dict, kTagRowsKey);
  // With 5 rows, a list of 6 items throws here, while one of 3 passes and is left to
  // check_tag_rows after parsing. Text whose items cannot be counted passes as well.
  if (items && (!rows || *items > static_cast<uint64_t>(*rows)))
    check_tag_rows(*items, state_dict, names_origin, ckpt_origin);
}

void check_tag_count(int64_t tags, const Value& state_dict, const std::string& ckpt_origin) {
  const auto rows = stored_rows(state_dict, kTagRowsKey);
  if (rows && *rows == tags) return;
  throw RuntimeError("the tag classifier in " + ckpt_origin + " stores " + rows_text(rows) + " (" + kTagRowsKey +
                     "), not one for each of the " + std::to_string(tags) + " tags asked for");
}

void check_seg_rows(size_t classes, const Value& state_dict, const std::string& origin) {
  const auto rows = stored_rows(state_dict, kSegRowsKey);
  if (rows && static_cast<uint64_t>(*rows) == classes) return;
  throw RuntimeError("segmentation checkpoint " + origin + " lists " + std::to_string(classes) +
                     " classes, but its classifier stores " + rows_text(rows) + " (" + kSegRowsKey + ")");
}

}  // namespace orvane::bundle
