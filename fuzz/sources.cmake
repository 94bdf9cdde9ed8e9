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

  add_library(${prefix}_common STATIC ${common})
  add_library(${prefix}_codec STATIC ${codec})
  add_library(${prefix}_data STATIC ${data})
  add_library(${prefix}_signing STATIC ${signing})
  add_library(${prefix}_bundle STATIC ${bundle})
  target_link_libraries(${prefix}_common PUBLIC OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
  target_link_libraries(${prefix}_codec PUBLIC ${prefix}_common)
  target_link_libraries(${prefix}_data PUBLIC ${prefix}_common pugixml::pugixml PkgConfig::LIBYAML)
  target_link_libraries(${prefix}_signing PUBLIC ${prefix}_common)
  target_link_libraries(${prefix}_bundle PUBLIC ${prefix}_signing ${prefix}_codec ${prefix}_common)
  foreach(lib common codec data signing bundle)
    target_include_directories(${prefix}_${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_compile_definitions(${prefix}_${lib} PRIVATE ORVANE_VERSION="${ORVANE_VERSION}"
      ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${prefix}_${lib} PRIVATE ${ARGN})
  endforeach()
  # The others group their files as their modules do; the codec's part of
  # its module would group them otherwise, so its few files compile alone.
  set_target_properties(${prefix}_codec PROPERTIES UNITY_BUILD OFF)
endfunction()
