# Build helpers shared by every folder.
#
# Layers, lowest first: orvane_common, orvane_weights, orvane_detector,
# orvane_infer_core, orvane_engine_core. Each is a shared library. The two
# deliverable cores are assembled from one OBJECT library per module folder
# (src/orvane_infer/<module>/, src/orvane_engine/<module>/), so a test of one
# module links only that module's objects and the layers below it.

# orvane_origin_rpath(<out> <dir>): the run path of a file installed in <dir>
# (relative to the prefix, or absolute) that finds the installed libraries,
# as a path from the file itself ($ORIGIN): it holds for any prefix given at
# install time and after the prefix folder is moved. Computed from the
# GNUInstallDirs folders, so a library folder such as lib/x86_64-linux-gnu
# is reached as well.
function(orvane_origin_rpath out dir)
  if(IS_ABSOLUTE "${dir}")
    set(from "${dir}")
  else()
    set(from "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  file(RELATIVE_PATH rel "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "/$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# Torch targets. Each target says whether it uses torch: one that does calls
# orvane_use_torch(), which gives all its sources the precompiled torch
# header and OpenMP; one that does not never sees either. Nothing is decided
# by reading sources.
#
# The target that owns the precompiled torch header; torch targets reuse it.
# GCC only accepts a header compiled with the same code model and flags, so
# it is built -fPIC (for the libraries) and with OpenMP, and executables'
# torch sources compile -fPIC as well: one header for every torch target.
#
# OpenMP: at::parallel_for is an inline template whose threads come from an
# "omp parallel" region; compiled without -fopenmp it silently runs on one
# thread. Every torch source therefore compiles with it (libtorch's own
# runtime, libgomp), wherever the call sits.
add_library(orvane_torch_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(orvane_torch_pch PUBLIC torch OpenMP::OpenMP_CXX)
target_compile_options(orvane_torch_pch PUBLIC ${TORCH_CXX_FLAGS})
target_precompile_headers(orvane_torch_pch PUBLIC
  <torch/nn.h> <torch/optim.h> <torch/serialize/tensor.h>
  <string> <vector> <map> <optional> <memory> <functional>)
set_target_properties(orvane_torch_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)

# orvane_use_torch(<target>): the precompiled torch header and OpenMP for
# every source of <target>.
function(orvane_use_torch target)
  target_link_libraries(${target} PUBLIC OpenMP::OpenMP_CXX)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # An executable with PIC would get -fPIE, which the header refuses.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  target_precompile_headers(${target} REUSE_FROM orvane_torch_pch)
endfunction()

# Sources that use no torch compile one by one even in a unity build: each is
# cheap alone, and a file that leans on another file's internals (a helper in
# its anonymous namespace, an include it lacks) then fails the default build
# at once, not only the build without unity groups.
function(orvane_compile_alone target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
endfunction()

# orvane_shared_library(<name> DIRS <dir>... DEPS <targets>... [TORCH])
# A library without TORCH compiles its sources alone (orvane_compile_alone).
function(orvane_shared_library name)
  cmake_parse_arguments(A "TORCH" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} SHARED ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_definitions(${name} PUBLIC ORVANE_VERSION="${ORVANE_VERSION}"
    ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(A_TORCH)
    orvane_use_torch(${name})
  else()
    orvane_compile_alone(${name})
  endif()
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# orvane_core(<core> <folder> <prefix> [PLAIN <module>...] DEPS <targets>...):
# one OBJECT library "<prefix>_<module>" per sub-folder of <folder>, all
# linked into <core>. Every module uses torch except those named PLAIN, which
# compile their sources alone (orvane_compile_alone).
function(orvane_core core folder prefix)
  cmake_parse_arguments(A "" "" "DEPS;PLAIN" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${folder}/*)
  set(objs)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child})
      get_filename_component(mod ${child} NAME)
      file(GLOB_RECURSE s CONFIGURE_DEPENDS ${child}/*.cpp)
      if(s)
        set(obj ${prefix}_${mod})
        add_library(${obj} OBJECT ${s})
        set_target_properties(${obj} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        target_include_directories(${obj} PUBLIC ${CMAKE_SOURCE_DIR}/src)
        target_link_libraries(${obj} PUBLIC ${A_DEPS})
        target_compile_definitions(${obj} PUBLIC ORVANE_VERSION="${ORVANE_VERSION}"
          ORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        if(mod IN_LIST A_PLAIN)
          orvane_compile_alone(${obj})
        else()
          orvane_use_torch(${obj})
        endif()
        list(APPEND objs ${obj})
      endif()
    endif()
  endforeach()
  set(${prefix}_MODULES ${objs} PARENT_SCOPE)
  add_library(${core} SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  foreach(obj IN LISTS objs)
    target_sources(${core} PRIVATE $<TARGET_OBJECTS:${obj}>)
  endforeach()
  target_include_directories(${core} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${core} PUBLIC ${A_DEPS} $<LINK_ONLY:OpenMP::OpenMP_CXX>)
  target_compile_definitions(${core} PUBLIC ORVANE_VERSION="${ORVANE_VERSION}")
  install(TARGETS ${core} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# orvane_area_folders(<out> <folder>): the sub-folders of <folder> named for a
# library or module target (tests/cpp/<target>, bench/<target>), whose
# programs link that target. A sub-folder with its own CMakeLists.txt sets
# itself up: it is added as a subdirectory instead of listed.
function(orvane_area_folders out folder)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${folder}/*)
  set(areas)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
      continue()
    endif()
    get_filename_component(area ${child} NAME)
    if(TARGET ${area})
      list(APPEND areas ${child})
    endif()
  endforeach()
  set(${out} ${areas} PARENT_SCOPE)
endfunction()

# The test programs' own code is light (the work happens in the libraries,
# built -O2) and heavy to compile: -O1 takes about a quarter less time.
set(ORVANE_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flag of the test programs' own sources")

# orvane_gtest(<name> <sources>... [PLAIN] LINK <targets>...): PLAIN for a
# program whose sources use no torch.
function(orvane_gtest name)
  cmake_parse_arguments(A "PLAIN" "" "LINK" ${ARGN})
  add_executable(${name} ${A_UNPARSED_ARGUMENTS})
  if(ORVANE_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${ORVANE_TEST_OPTIMIZE})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cpp)
  target_compile_definitions(${name} PRIVATE
    ORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures"
    ORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
  if(NOT A_PLAIN)
    orvane_use_torch(${name})
  endif()
  # Listing a program's tests loads libtorch: on a busy machine that can take
  # longer than the default five seconds.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 900)
endfunction()
