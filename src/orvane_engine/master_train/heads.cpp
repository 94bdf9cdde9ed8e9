// The table of heads (see heads.h) and the services table its trainer
// entries read, which each program installs when it starts.
#include "orvane_engine/master_train/heads.h"

#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/master_train/master_train_testing.h"

#include "common/errors.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace orvane::master_train {

namespace {

// Adapters from the installed table's entries to the one trainer call.
template <auto Member>
TrainFn plain(const Services& s) {
  const auto& fn = s.*Member;
  if (!fn) return {};
  // The lambda holds its own copy of the table's function, so a trainer already fetched keeps
  // working after set_services swaps the table. An empty entry has to return an empty TrainFn
  // first: wrapped in the lambda it would test as present and get past installed_trainer.
  return [fn](const Images& images, const LogFn& log, const Classes&) -> std::optional<std::string> {
    return fn(images, log);
  };
}

template <auto Member>
TrainFn with_classes(const Services& s) {
  const auto& fn = s.*Member;
  if (!fn) return {};
  // The class list is passed on here, where plain drops it.
  return [fn](const Images& images, const LogFn& log, const Classes& classes) -> std::optional<std::string> {
    return fn(images, log, classes);
  };
}

// Only the polygon entry fills seg_route; a head with nullopt there has one route whatever the
// polygon setting says.
std::vector<Head> make_heads() {
  const std::string hrnet = " \xE2\x80\x94 Segmentation (HRNet)";
  return {
      {1, data::BBOX_TYPE, "BBOX", "TRAIN_BBOX", "BBOX_SAVE_DIR",
       {Route::Detector, "  [1/5] BBOX MODEL", "", &plain<&Services::bbox>}, std::nullopt},
      {2, data::POLYGON_TYPE, "POLYGON", "TRAIN_POLYGON", "POLYGON_SAVE_DIR",
       {Route::Detector, "  [2/5] POLYGON MODEL \xE2\x80\x94 YOLO-seg", "", &plain<&Services::polygon_yolo>},
       Route{Route::Segmentation, "  [2/5] POLYGON MODEL" + hrnet, "  Polygon classes (auto-derived): ",
             &with_classes<&Services::polygon_seg>}},
      {3, data::KEYPOINT_TYPE, "KEYPOINT", "TRAIN_KEYPOINT", "KEYPOINT_SAVE_DIR",
       {Route::Segmentation, "  [3/5] KEYPOINT MODEL" + hrnet, "  Keypoint classes (auto-derived): ",
        &with_classes<&Services::keypoint>},
       std::nullopt},
      {4, data::POLYLINE_TYPE, "POLYLINE", "TRAIN_POLYLINE", "POLYLINE_SAVE_DIR",
       {Route::Segmentation, "  [4/5] POLYLINE MODEL" + hrnet, "  Polyline classes (auto-derived): ",
        &with_classes<&Services::polyline>},
       std::nullopt},
      {5, data::TAG_TYPE, "TAG", "TRAIN_TAG", "TAG_SAVE_DIR",
       {Route::Tagger, "  [5/5] TAG MODEL", "", &plain<&Services::tag>}, std::nullopt},
  };
}

// The table is built on the first call, so installing works even from another file's static
// initialisation. Until a table is installed its entries are as Services makes them by default.
Services& installed() {
  static Services table;
  return table;
}

}  // namespace

const Services& services() { return installed(); }

void install_services(Services table) { installed() = std::move(table); }

// Hands back the table it replaces, so a caller can put it back with a second call.
Services set_services(Services table) {
  Services old = std::move(installed());
  installed() = std::move(table);
  return old;
}

// The polygon choice counts only for a head with a second route: route_for(true) on the bbox head
// still gives its detector route.
const Route& Head::route_for(bool polygon_as_seg) const {
  return seg_route && polygon_as_seg ? *seg_route : route;
}

const Route& Head::current_route() const { return seg_route ? route_for(config::use_polygon_seg()) : route; }

TrainFn installed_trainer(const Head& head, const Route& route, const Services& table) {
  TrainFn trainer = route.trainer(table);
  if (!trainer) throw RuntimeError("trainer not available for the " + head.type + " head");
  return trainer;
}

const std::vector<Head>& heads() {
  static const std::vector<Head> table = make_heads();
  return table;
}

// The pointer leads into the static table, so it stays valid and must not be freed. The comparison
// is exact, case included.
const Head* find_head(const std::string& type) {
  for (const auto& h : heads()) {
    if (h.type == type) return &h;
  }
  return nullptr;
}

}  // namespace orvane::master_train
