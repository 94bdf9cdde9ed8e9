# The fuzz targets and what they compile, read by the libFuzzer build
# (fuzz/CMakeLists.txt) and by the replay of their corpora in the test run
# (tests/fuzz_replay): one list, so that the two cannot drift.

# fuzz/fuzz_<name>.cpp for each; its corpus is fuzz/corpus/<name> with a
# leading "weights_" dropped.
set(ORVANE_FUZZ_TARGETS
  weights_archive weights_pickle weights_safetensors weights_latin1
  cvat voc merge_xml coco labelme detect yolo image_size bundle)

function(orvane_fuzz_corpus_name target out)
  string(REGEX REPLACE "^weights_" "" name ${target})
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The memory an input may cost, for the replay (tests/fuzz_replay) and for
# scripts/fuzz: a rise of resident memory of at most the target's base plus,
# for each MB of the input, its multiple: <target> <base MB> <MB per MB>.
# Measured under the sanitizers (fuzz_replay --measure) on ordinary files of
# 0.1, 0.3 and 1 MB (fuzz/make_corpus.py --calibration), each multiple is 3
# times the rise per MB of the 1 MB file of the target's format, rounded up
# (for the pickles, the larger of a state dict's archive and its pickle
# alone: the pickle target makes up the storages it names). The base holds
# the 16 MB quarantine and a parser's fixed costs. The unpickler's allowance
# for shared references and tensor views grows with the file (twice the
# pickle and the storages it names, and 1 MB), so the pickle readers take
# the same base as the rest.
#   rise per MB at 1 MB:  coco 49.4, labelme 49.7, detect 49.4, yolo 35.1,
#   merge_xml 32.6, voc 23.7, cvat 12.3; pickle 83.6, archive 4.4,
#   safetensors 5.1 (27 for its corpus's header of many tensors, taken)
# (Those 1 MB files take at most 1 s of CPU under the sanitizers, of the 5 s
# an input may.)
# The Latin-1 decoder and the image headers have no ordinary big input: the
# first is taken at 3 times its corpus's largest (34), the second reads a
# header of a few bytes whatever the file's size.
set(ORVANE_FUZZ_MEMORY
  weights_archive 64 260  weights_pickle 64 260  weights_safetensors 64 90  weights_latin1 64 100
  cvat 64 40  voc 64 80  merge_xml 64 100  coco 64 160  labelme 64 160  detect 64 150  yolo 64 110
  image_size 64 30  bundle 64 260)

# orvane_fuzz_memory(<target> <base out> <per-MB out>): the target's bound.
function(orvane_fuzz_memory target base_out per_mb_out)
  list(FIND ORVANE_FUZZ_MEMORY ${target} at)
  if(at LESS 0)
    message(FATAL_ERROR "fuzz/sources.cmake: no memory bound for the fuzz target ${target}")
  endif()
  math(EXPR at_base "${at} + 1")
  math(EXPR at_per_mb "${at} + 2")
  list(GET ORVANE_FUZZ_MEMORY ${at_base} base)
  list(GET ORVANE_FUZZ_MEMORY ${at_per_mb} per_mb)
  set(${base_out} ${base} PARENT_SCOPE)
  set(${per_mb_out} ${per_mb} PARENT_SCOPE)
endfunction()

# orvane_fuzz_libraries(<prefix> <compile options>...): the sources the
# targets reach, compiled once more with the given options, as static
# libraries <prefix>_common, <prefix>_codec, <prefix>_data, <prefix>_signing
# and <prefix>_bundle (each linking those below it). Each is its module's own
# source list, so a file added to a module is fuzzed too; the weight-file
# codec leaves out its torch conversions, so nothing here sees torch.
function(orvane_fuzz_libraries prefix)
  get_target_property(common orvane_common SOURCES)
  get_target_property(codec orvane_weights SOURCES)
  list(FILTER codec EXCLUDE REGEX "/(state_dict|torch_convert)\\.cpp$")
  get_target_property(data engine_orvane_data SOURCES)
  get_target_property(bundle infer_bundle SOURCES)
  get_target_property(signing infer_signing SOURCES)
  # The detector layer's torch-free part: what a stored description implies.
  get_target_property(detector orvane_detector SOURCES)
  list(FILTER detector INCLUDE REGEX "/(layer_parse|implied_weights|description|logger|stock_cfg_data)\\.cpp$")

  add_library(${prefix}_common STATIC ${common})
  add_library(${prefix}_codec STATIC ${codec})
  add_library(${prefix}_data STATIC ${data})
  add_library(${prefix}_signing STATIC ${signing})
  add_library(${prefix}_bundle STATIC ${bundle})
  add_library(${prefix}_detector STATIC ${detector})
  target_link_libraries(${prefix}_common PUBLIC OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads
    ${ORVANE_IMAGE_CODEC_LIBS})
  target_link_libraries(${prefix}_codec PUBLIC ${prefix}_common)
  target_link_libraries(${prefix}_data PUBLIC ${prefix}_common pugixml::pugixml PkgConfig::LIBYAML)
  target_link_libraries(${prefix}_signing PUBLIC ${prefix}_common)
  target_link_libraries(${prefix}_detector PUBLIC ${prefix}_common yaml-cpp)
  target_link_libraries(${prefix}_bundle PUBLIC ${prefix}_signing ${prefix}_codec ${prefix}_detector ${prefix}_common)
  foreach(lib common codec data signing detector bundle)
    target_include_directories(${prefix}_${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(${prefix}_${lib} PRIVATE ORVANE_VERSION="${ORVANE_VERSION}"
      ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${prefix}_${lib} PRIVATE ${ARGN})
  endforeach()
  # The others group their files as their modules do; the codec's part of
  # its module would group them otherwise, so its few files compile alone.
  set_target_properties(${prefix}_codec PROPERTIES UNITY_BUILD OFF)
endfunction()
